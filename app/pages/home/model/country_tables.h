// The data behind country_codes.h.
#pragma once

namespace kestrune::app {

// clang-format off

// The codes that have a flag, each followed by a blank.
inline constexpr char kDetectionCodes[] =
    "ad ae af ag ai al am ao ar as at au aw ax az ba bb bd be bf bg bh bi bj bl bm bn bo br bs "
    "bt bv bw by bz ca cc cd cf cg ch ci ck cl cm cn co cr cu cv cw cx cy cz de dj dk dm do dz "
    "ec ee eg er es et eu fi fj fk fm fo fr ga gb gd ge gf gg gh gi gl gm gn gp gq gr gs gt gu "
    "gw gy hk hm hn hr ht hu id ie il im in io iq ir is it je jm jo jp ke kg kh ki km kn kp kr "
    "kw ky kz la lb lc li lk lr ls lt lu lv ly ma mc md me mf mg mh mk ml mm mn mo mp mq mr ms "
    "mt mu mv mw mx my mz na nc ne nf ng ni nl no np nr nu nz om pa pe pf pg ph pk pl pm pn pr "
    "ps pt pw py qa re ro rs ru rw sa sb sc sd se sg sh si sj sk sl sm sn so sr ss st sv sx sy "
    "sz tc td tf tg th tj tk tl tm tn to tr tt tv tw tz ua ug um us uy uz va vc ve vg vi vn vu "
    "wf ws xk ye yt za zm zw ";

struct CountryName {
  const char16_t* name;
  const char* code;
};

// English names are in lower case.
inline constexpr CountryName kCountryNames[] = {
    {u"united arab emirates", "ae"}, {u"czech republic", "cz"},
    {u"saudi arabia", "sa"}, {u"united kingdom", "gb"}, {u"united states", "us"},
    {u"south africa", "za"}, {u"south korea", "kr"}, {u"north korea", "kp"},
    {u"hong kong", "hk"}, {u"hongkong", "hk"}, {u"new zealand", "nz"},
    {u"los angeles", "us"}, {u"netherlands", "nl"}, {u"switzerland", "ch"},
    {u"kazakhstan", "kz"}, {u"bangladesh", "bd"}, {u"indonesia", "id"},
    {u"philippines", "ph"}, {u"australia", "au"}, {u"singapore", "sg"},
    {u"argentina", "ar"}, {u"cambodia", "kh"}, {u"colombia", "co"},
    {u"malaysia", "my"}, {u"pakistan", "pk"}, {u"thailand", "th"},
    {u"vietnam", "vn"}, {u"bulgaria", "bg"}, {u"denmark", "dk"},
    {u"ecuador", "ec"}, {u"estonia", "ee"}, {u"finland", "fi"},
    {u"germany", "de"}, {u"hungary", "hu"}, {u"iceland", "is"},
    {u"myanmar", "mm"}, {u"romania", "ro"}, {u"ukraine", "ua"},
    {u"austria", "at"}, {u"bahrain", "bh"}, {u"belgium", "be"}, {u"brazil", "br"},
    {u"canada", "ca"}, {u"france", "fr"}, {u"greece", "gr"}, {u"israel", "il"},
    {u"mexico", "mx"}, {u"norway", "no"}, {u"poland", "pl"}, {u"russia", "ru"},
    {u"serbia", "rs"}, {u"sweden", "se"}, {u"taiwan", "tw"}, {u"turkey", "tr"},
    {u"japan", "jp"}, {u"korea", "kr"}, {u"china", "cn"}, {u"egypt", "eg"},
    {u"india", "in"}, {u"iraq", "iq"}, {u"italy", "it"}, {u"macau", "mo"},
    {u"macao", "mo"}, {u"nepal", "np"}, {u"oman", "om"}, {u"peru", "pe"},
    {u"qatar", "qa"}, {u"spain", "es"}, {u"chile", "cl"}, {u"laos", "la"},
    {u"uae", "ae"}, {u"usa", "us"}, {u"uk", "gb"}, {u"日本", "jp"}, {u"东京", "jp"},
    {u"東京", "jp"}, {u"大阪", "jp"}, {u"韩国", "kr"}, {u"韓國", "kr"}, {u"朝鲜", "kp"},
    {u"朝鮮", "kp"}, {u"首尔", "kr"}, {u"新加坡", "sg"}, {u"美国", "us"}, {u"美國", "us"},
    {u"洛杉矶", "us"}, {u"洛杉磯", "us"}, {u"西雅图", "us"}, {u"圣荷西", "us"},
    {u"圣何塞", "us"}, {u"纽约", "us"}, {u"紐約", "us"}, {u"芝加哥", "us"}, {u"达拉斯", "us"},
    {u"達拉斯", "us"}, {u"亚特兰大", "us"}, {u"英國", "gb"}, {u"英国", "gb"}, {u"伦敦", "gb"},
    {u"德國", "de"}, {u"德国", "de"}, {u"法国", "fr"}, {u"法國", "fr"}, {u"荷兰", "nl"},
    {u"荷蘭", "nl"}, {u"俄罗斯", "ru"}, {u"俄羅斯", "ru"}, {u"加拿大", "ca"},
    {u"澳大利亚", "au"}, {u"澳大利亞", "au"}, {u"印度", "in"}, {u"土耳其", "tr"},
    {u"阿联酋", "ae"}, {u"阿聯酋", "ae"}, {u"迪拜", "ae"}, {u"巴西", "br"}, {u"泰国", "th"},
    {u"泰國", "th"}, {u"越南", "vn"}, {u"马来西亚", "my"}, {u"馬來西亞", "my"}, {u"印尼", "id"},
    {u"印度尼西亚", "id"}, {u"菲律宾", "ph"}, {u"菲律賓", "ph"}, {u"意大利", "it"},
    {u"西班牙", "es"}, {u"瑞士", "ch"}, {u"瑞典", "se"}, {u"挪威", "no"}, {u"芬兰", "fi"},
    {u"芬蘭", "fi"}, {u"丹麦", "dk"}, {u"丹麥", "dk"}, {u"波兰", "pl"}, {u"波蘭", "pl"},
    {u"乌克兰", "ua"}, {u"烏克蘭", "ua"}, {u"以色列", "il"}, {u"沙特阿拉伯", "sa"},
    {u"沙特", "sa"}, {u"南非", "za"}, {u"墨西哥", "mx"}, {u"阿根廷", "ar"}, {u"智利", "cl"},
    {u"新西兰", "nz"}, {u"新西蘭", "nz"}, {u"爱尔兰", "ie"}, {u"愛爾蘭", "ie"},
    {u"葡萄牙", "pt"}, {u"比利时", "be"}, {u"比利時", "be"}, {u"奥地利", "at"},
    {u"奧地利", "at"}, {u"匈牙利", "hu"}, {u"捷克共和国", "cz"}, {u"捷克", "cz"},
    {u"罗马尼亚", "ro"}, {u"羅馬尼亞", "ro"}, {u"希腊", "gr"}, {u"希臘", "gr"}, {u"埃及", "eg"},
    {u"巴基斯坦", "pk"}, {u"孟加拉国", "bd"}, {u"孟加拉", "bd"}, {u"缅甸", "mm"},
    {u"緬甸", "mm"}, {u"柬埔寨", "kh"}, {u"尼泊尔", "np"}, {u"尼泊爾", "np"},
    {u"哈萨克斯坦", "kz"}, {u"哈薩克斯坦", "kz"}, {u"伊拉克", "iq"}, {u"巴林", "bh"},
    {u"阿曼", "om"}, {u"卡塔尔", "qa"}, {u"卡塔爾", "qa"}, {u"塞尔维亚", "rs"},
    {u"塞爾維亞", "rs"}, {u"爱沙尼亚", "ee"}, {u"愛沙尼亞", "ee"}, {u"保加利亚", "bg"},
    {u"保加利亞", "bg"}, {u"秘鲁", "pe"}, {u"秘魯", "pe"}, {u"哥伦比亚", "co"},
    {u"哥倫比亞", "co"}, {u"厄瓜多尔", "ec"}, {u"厄瓜多爾", "ec"}, {u"冰岛", "is"},
    {u"冰島", "is"}, {u"老挝", "la"}, {u"老撾", "la"}, {u"中国", "cn"}, {u"中國", "cn"},
};

// clang-format on

}  // namespace kestrune::app
