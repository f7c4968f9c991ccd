// The Config tab in the real window, over the real core.
#include <QApplication>
#include <QHelpEvent>
#include <QPlainTextEdit>
#include <QProcess>
#include <QThreadPool>
#include <QToolTip>

#include "app/config_compile/script_runner.h"
#include "app/config_compile/store_file.h"
#include "app/state/qt_text.h"
#include "platform/files.h"
#include "tests/support/http/http_server.h"
#include "tests/support/qt/ui_thread_watch.h"
#include "tests/support/running_app/running_app.h"

namespace kestrune::app {
namespace {

using test::await;
using test::eventually;
using test::Must;
using testing::HasSubstr;
using namespace std::chrono_literals;

// Drives the Config tab by clicks and typed text in a running app, then judges the outcome by the
// stored file, by the page's own words or by where a connection goes. The fixture starts the app
// for each test and opens the tab; most tests then put a known text into the default file, walk to
// a page by widget keys and read the file back. Much of the work ends later than the click that
// began it, so results are polled or awaited. The text below has a first line in every section for
// the "_line_0" keys, and a few unknown parts that edits must keep. The last test walks through
// the pages twice, in two states of the app.
constexpr char kEverySection[] = R"(# Mine
[General]
dns-server = 192.0.2.53, 192.0.2.54
mystery = kept

[Rule]
# Work
DOMAIN-SUFFIX,example.com,DIRECT
USER-AGENT,Player*,PROXY
IP-CIDR,10.0.0.0/8,DIRECT,no-resolve
FINAL,PROXY

[Host]
nas.example.com = 192.0.2.8

[URL Rewrite]
^https?://ads\.example\.com - reject

[Header Rewrite]
http-request ^https://example.com header-del Cookie

[Body Rewrite]
http-response ^https://example.com/api old new

[Map Local]
^https://example.com/ping text pong

[MITM]
hostname = *.example.com

[Script]
greet = type=generic,script-path=greet.js,tag=kept

[Unknown]
also kept
)";

class ConfigTab : public testing::Test {
 protected:
  // The members are declared at the end of the class but are built before this body runs, so the
  // window is already there to be clicked.
  ConfigTab() { window.click("tab_profiles"); }

  void clicks(const QStringList& keys) {
    for (const QString& key : keys) window.click(key);
  }
  void back(int pages = 1) {
    while (pages-- > 0) window.click("back");
  }
  // The text goes in through the store and not through the editor, so that a test begins from
  // exactly these bytes. Looking for the page's View row makes sure that the page is there before
  // a test clicks within it.
  void openDefaultWith(const QString& text) {
    Must(await(app.configs.saveConfigContent("default", text)));
    window.click("config_file_info_default");
    window.find("config_view");
  }
  // Reads the file back through the store, so a comparison with it covers what was really written
  // and not what a page shows.
  QString stored(const QString& id = "default") {
    return Must(await(app.configs.readConfigText(id)));
  }
  QString lastFileId() { return app.configs.files()->files.last().id; }
  bool comesToHaveFiles(int count) {
    return eventually([&] { return app.configs.files()->files.size() == count; });
  }

  // Runs curl and returns its standard output alone. The option -q has to come first, or curl
  // would still read the user's own settings file; -m ends a stuck transfer after 20 seconds.
  // Closing the write channel gives curl the end of its input, without which an upload from "-"
  // would go on waiting. The exit is polled and not waited for in one blocking call, so the app in
  // this same process can go on working meanwhile.
  static QString curl(const QStringList& arguments, const QByteArray& input = {}) {
    QProcess process;
    process.start("curl", QStringList{"-q", "-s", "-m", "20"} + arguments);
    process.write(input);
    process.closeWriteChannel();
    EXPECT_TRUE(eventually([&] { return process.state() == QProcess::NotRunning; }));
    return process.readAllStandardOutput();
  }
  // The link that a page shows, on the loopback address.
  QString shownLink(const QString& key) {
    // The link may come after the page does, so its text is read only once it is seen.
    EXPECT_TRUE(window.sees("http://"));
    QUrl link(window.text(key));
    link.setHost("127.0.0.1");
    return link.toString();
  }

  // The order counts: the two references below are taken from this object, so it has to be built
  // before them and outlive them.
  test::RunningApp running;
  App& app = running.app();
  test::WindowDriver& window = running.window();
};

TEST_F(ConfigTab, ARuleAddedInTheEditorReroutesTheNextConnection) {
  const test::HttpServer origin("direct");
  // A server that refuses every tunnel, and counts who asks.
  const test::HttpServer server(
      [](http::Exchange& exchange) { (void)exchange.Respond({.status = 403}, ""); });
  // The part after # names the node, which is why the rule can later choose it by the key
  // policy_Office.
  Must(await(app.profiles.importLink(qformat("http://127.0.0.1:{}#Office", server.port()))));
  Must(await(app.setup.applyProfileNow()));
  Must(await(app.setup.updateStatus(true)));
  const auto fetch = [&] {
    return curl({"--noproxy", "", "-x", qformat("127.0.0.1:{}", running.mixedPort()),
                 toQString(origin.Url())});
  };
  ASSERT_TRUE(eventually([&] { return fetch() == "direct"; }));
  // Taken once direct fetches work, so that a later rise can only come from traffic that the new
  // rule sends to this server.
  const int before = server.requests();

  window.click("tab_profiles");
  openDefaultWith(defaultConfigText());
  clicks({"config_rule", "section_add", "rule_type", "choice_DST-PORT"});
  // A word is no port, so the form refuses it and stays open, and the real port can be typed over
  // it.
  window.type("rule_payload", "eighty");
  window.click("save");
  EXPECT_TRUE(window.sees("DST-PORT: invalid value"));
  window.type("rule_payload", QString::number(origin.port()));
  clicks({"rule_policy", "policy_Office", "save"});
  // Both halves are needed: a fetch can fail for many reasons, but only a connection sent to
  // Office raises that server's count.
  EXPECT_TRUE(eventually([&] { return fetch() != "direct" && server.requests() > before; }));

  // Two pages up, from the rules past the file's own page to the list of files, where the rule
  // test is opened.
  back(2);
  window.click("config_test_rules");
  window.type("test_rules_field", toQString(origin.Url()));
  window.click("test_rules_run");
  EXPECT_EQ(window.detail("test_rules_policy"), "Office");
  back();

  clicks({"config_file_info_default", "config_rule"});
  window.rightClick("rule_line_0");
  window.click("swipe_delete");
  EXPECT_TRUE(eventually([&] { return fetch() == "direct"; }));
  EXPECT_EQ(stored(), defaultConfigText());
}

// The compile's own tests cannot know what the core refuses.
TEST_F(ConfigTab, TheCoreTakesAPolicyGroupAmongEverySectionAndSetting) {
  Must(await(app.profiles.addLocalProfile("Own", "socks://127.0.0.1:1#own")));
  // Three nodes for the pattern to sort: HK 1 and hk 2 differ in case, and US 1 must stay out.
  Must(await(app.profiles.addLocalProfile("Other",
                                          "socks://127.0.0.1:2#HK 1\nsocks://127.0.0.1:3#US 1\n"
                                          "trojan://p@127.0.0.1:4?type=ws&path=/w#hk 2")));
  // Switches on settings that bring groups or listeners of their own, so that the core has to
  // accept them together with the file. The group Ads is there for its name to be taken further
  // down.
  app.state.appSetting.update([](AppSettingProps& settings) {
    settings.testUrl = "http://127.0.0.1:1/";
    settings.enableFallback = settings.simpleMode = settings.proxyShareAuth = true;
    settings.udpAllowedPorts = "53, 1000-2000";
    settings.frontProxy = {.enabled = true, .address = "127.0.0.1", .port = "1"};
    settings.policyGroups = {{.name = "Ads", .strategies = {"REJECT-IMG"}}};
  });
  // Appends second [MITM], [Host] and [Rule] sections to a text that already has them. The rules
  // name Asia before any such group is made, and Video, which nothing else defines.
  openDefaultWith(kEverySection + QString("[MITM]\nenable = true\nh2 = true\n[Host]\n"
                                          "*.lan = server:192.0.2.1\n[Rule]\nGEOIP,CN,Asia\n"
                                          "GEOSITE,private,DIRECT\nIP-ASN,3333,Video\n"));
  // Only the rule IP-ASN,3333,Video mentions this name, so a group called Video in the core's list
  // shows that the new text has reached it.
  ASSERT_TRUE(eventually([&] { return findGroup(app.state.groups.get(), "Video") != nullptr; }));
  clicks({"config_proxy_groups", "policy_groups_add", "policy_group_type", "choice_random",
          "policy_group_members", "members_add", "policy_DIRECT", "back",
          "policy_group_subscription", "policy_group_profile_Other"});
  // The pattern ignores case: it takes HK 1 and hk 2 from the profile Other and leaves US 1. With
  // DIRECT, which was picked by hand, that makes 3 members.
  window.type("policy_group_regex", "^hk");
  EXPECT_TRUE(eventually([&] { return window.detail("policy_group_members") == "3"; }));
  // The settings above already hold a group called Ads, so this save is refused and the form stays
  // open for another name.
  window.type("policy_group_name", "Ads");
  window.click("save");
  EXPECT_TRUE(window.sees("already exists"));
  window.type("policy_group_name", "Asia");
  window.click("policy_group_members");
  window.click("member_hk 2");
  window.screenshot("policy_group_members");
  back();
  window.screenshot("policy_group");
  window.click("save");
  window.screenshot("policy_groups");

  const auto members = [&] {
    QStringList names;
    if (const Group* group = findGroup(app.state.groups.get(), "Asia")) {
      for (const Proxy& proxy : group->all) names << proxy.name;
    }
    return names;
  };
  // The member clicked on the members page now leads, although the profile lists HK 1 before it;
  // DIRECT comes after the nodes that the pattern found.
  EXPECT_TRUE(eventually([&] { return members() == QStringList{"hk 2", "HK 1", "DIRECT"}; }));
  // Applies everything once more by force, so that a refusal by the core comes back as an error
  // here and does not go unnoticed.
  EXPECT_OK(await(app.setup.applyProfileNow({.force = true})));
}

// In a language of long words at the largest text size in the narrowest window, a page's title
// that its bar cuts is whole in the tooltip over it.
TEST_F(ConfigTab, ABarTellsTheTitleThatItCuts) {
  app.state.appSetting.field(&AppSettingProps::locale).set("ru");
  app.state.themeSetting.field(&ThemeProps::textScale).set({.enable = true, .scale = 1.4});
  window.resize(390, 700);
  openDefaultWith(kEverySection);
  clicks({"config_proxy_groups", "policy_groups_add"});
  QWidget* bar = window.find("navigation_bar");
  const QPoint middle(bar->width() / 2, bar->height() / 2);
  // No mouse rests on the bar in a test, so the event that Qt would send after a pause is made by
  // hand, with the same point in the bar's and in the screen's coordinates.
  QHelpEvent over(QEvent::ToolTip, middle, bar->mapToGlobal(middle));
  QApplication::sendEvent(bar, &over);
  EXPECT_TRUE(eventually([&] { return QToolTip::isVisible(); }));
  // Compared with the window's whole title, so a tooltip that repeated the shortened text would
  // fail.
  EXPECT_EQ(QToolTip::text(), window.title());
  app.state.appSetting.field(&AppSettingProps::locale).set(std::nullopt);
}

// The core's own policies and the groups that the settings add come before the policy groups,
// which would give way to them.
TEST_F(ConfigTab, APolicyGroupIsNotSavedUnderTheNameOfAGroupOfTheCoreOrTheApp) {
  openDefaultWith(kEverySection);
  clicks({"config_proxy_groups", "policy_groups_add"});
  for (const char* taken : {"PASS-RULE", "Fallback", "SimpleMode"}) {
    window.type("policy_group_name", taken);
    window.click("save");
    EXPECT_TRUE(window.sees("Name: invalid value")) << taken;
  }
  // A group that got past the check would be kept in the settings, so the empty list shows that
  // all three saves were refused.
  EXPECT_TRUE(app.state.appSetting->policyGroups.isEmpty());
}

TEST_F(ConfigTab, EditsChangeOnlyTheirOwnLines) {
  openDefaultWith(kEverySection);
  clicks({"config_general", "general_ipv6", "general_dns_server_0_remove"});
  // Three pieces of which the middle one is blank: the blank is dropped and the spaces are
  // trimmed, which gives "skip-proxy = a, b".
  window.type("general_skip_proxy", " a, ,b");
  clicks({"general_skip_proxy_add", "back", "config_host", "host_line_0", "host_server", "save",
          "back"});
  clicks({"config_script", "script_line_0", "script_enable", "save", "back"});
  // The replacement runs over the whole section, so both rules with DIRECT change, and the one
  // with no-resolve keeps that ending.
  clicks({"config_rule", "section_more", "section_replace_policy", "replace_find",
          "replace_find_DIRECT", "replace_with", "policy_REJECT", "save"});
  clicks({"section_more", "section_edit", "rule_line_1", "section_delete", "alert_confirm",
          "section_done"});

  // The expected text is built from the original by the same few changes, so that any other
  // difference, in a comment, an unknown key or a blank line, fails the test.
  QString expected = kEverySection;
  // New keys go to the end of their section, behind the unknown one. Saving the script's form
  // writes out its other settings too, while tag=kept, which the form does not know, stays last on
  // the line.
  expected.replace("192.0.2.53, ", "")
      .replace("mystery = kept\n", "mystery = kept\nipv6 = true\nskip-proxy = a, b\n")
      .replace("= 192.0.2.8", "= server:192.0.2.8")
      .replace("script-path=greet.js",
               "engine=jsc,script-path=greet.js,max-size=131072,requires-body=false,binary-body-"
               "mode=false,"
               "timeout=10,script-update-interval=0,debug=false,enable=false")
      .replace("DIRECT", "REJECT")
      .replace("USER-AGENT,Player*,PROXY\n", "");
  EXPECT_EQ(stored(), expected);
}

TEST_F(ConfigTab, TheRulesOfAYamlFileSurviveAnEdit) {
  openDefaultWith("mode: rule\nrules:\n  - DOMAIN,a,DIRECT\n");
  clicks({"config_general", "general_ipv6"});
  // The YAML entry has become a line under [Rule], and the switch has added a [General] section
  // behind it. Only the end is compared, so whatever precedes the rules is left open.
  EXPECT_TRUE(stored().endsWith("[Rule]\nDOMAIN,a,DIRECT\n\n[General]\nipv6 = true\n"));
}

TEST_F(ConfigTab, TenThousandRulesAreSearchedAndEdited) {
  QString text = "[Rule]\n";
  for (int i = 0; i < 10'000; ++i) text += qformat("DOMAIN,host{}.example.com,DIRECT\n", i);
  openDefaultWith(text);
  clicks({"config_rule", "search"});
  window.type("search_field", "HOST9876");
  clicks({"rule_line_9876", "rule_policy", "policy_REJECT", "save"});
  // The replaced piece occurs once, as the hosts end at 9999 and none is called host19876.
  // Comparing within EXPECT_TRUE keeps a failure from printing ten thousand lines twice.
  EXPECT_TRUE(stored() == text.replace("9876.example.com,DIRECT", "9876.example.com,REJECT"));
  clicks({"search_back", "back", "config_edit_text", "editor_find"});
  window.type("find_field", "reject");
  // One match for "reject" in lower case: the editor's search ignores case as well, and no rule
  // but the edited one was changed.
  EXPECT_EQ(window.text("find_counter"), "1/1");
}

// A rule set for a whole region can hold a hundred thousand lines, and the page lists them again
// at every key typed into its search.
TEST_F(ConfigTab, AHundredThousandRulesAreListedAndSearchedWithoutHoldingTheUiThread) {
  QString text = "[Rule]\n";
  for (int i = 0; i < 100'000; ++i) text += qformat("DOMAIN-SUFFIX,host{}.example.com,DIRECT\n", i);
  openDefaultWith(text);
  // Starts after the file is open, so that only the listing and the searches are measured.
  const test::UiThreadWatch watch;
  clicks({"config_rule", "search"});
  window.find("rule_line_0");
  for (const char* typed : {"h", "ho", "hos", "host", "host9", "host98"}) {
    window.type("search_field", typed);
    // The pause lets each key's search start before the next key is typed; typed at once, the six
    // might be answered by a single listing.
    Must(await(delay(std::chrono::milliseconds(50))));
  }
  EXPECT_TRUE(window.sees("host98.example.com"));
  if (test::UiThreadWatch::Meaningful()) {
    EXPECT_LT(watch.longest().count(), 40);  // a frame or two, where it took three
  }
  window.screenshot("many_rules_searched");
}

TEST_F(ConfigTab, FilesAreAddedUsedUpdatedRenamedAndDeleted) {
  // The handler may run on a thread other than the test's, hence the atomic. Each answer carries
  // the next number, so the stored text tells how often the file was fetched.
  std::atomic<int> version = 0;
  const test::HttpServer site([&](http::Exchange& exchange) {
    (void)exchange.Respond({}, fmt::format("# version {}", ++version));
  });
  window.click("config_add");
  window.type("alert_field", toQString(site.Url("/team.conf")));
  window.click("alert_confirm");
  ASSERT_TRUE(comesToHaveFiles(2));
  const QString id = lastFileId(), row = "config_file_" + id;
  EXPECT_EQ(window.text(row), "team.conf");

  // Adding the file fetched version 1 and the update fetches version 2. Putting it to use fetches
  // nothing more, or the number would be higher. The row is clicked before each action because
  // every choice closes the sheet.
  clicks({row, "config_action_update", row, "config_action_use"});
  EXPECT_EQ(stored(id), "# version 2");
  EXPECT_TRUE(eventually([&] { return window.isOn(row); }));
  // The file in use cannot go, so this attempt ends in a message. The same action succeeds further
  // down, once the default file has been put to use again.
  clicks({row, "config_action_delete"});
  EXPECT_TRUE(window.sees("in use cannot be deleted"));
  clicks({row, "config_action_rename"});
  window.type("alert_field", "Team");
  window.click("alert_confirm");
  EXPECT_TRUE(window.sees("Team"));
  clicks({"config_file_default", "config_action_use"});
  EXPECT_TRUE(eventually([&] { return window.isOn("config_file_default"); }));
  clicks({row, "config_action_delete", "alert_confirm"});
  EXPECT_TRUE(comesToHaveFiles(1));

  const test::TempDir folder;
  window.click("config_import");
  window.chooseFile(fromPath(folder.Write("picked.conf", "[Rule]")));
  ASSERT_TRUE(comesToHaveFiles(2));
  EXPECT_EQ(stored(lastFileId()), "[Rule]");
}

TEST_F(ConfigTab, CurlUploadsThroughTheWifiPage) {
  app.state.localIp.set("192.168.100.200");  // as long as a local address gets
  window.click("config_wifi_upload");
  const QString link = shownLink("wifi_upload_link");
  // Sends the sample text from standard input as a form's file under the given name. The -w option
  // puts the status right behind the body, so an answer of "403" alone also means an empty body.
  const auto upload = [&](const QString& url, const QString& name) {
    return curl({"--noproxy", "*", "-w", "%{http_code}", "-F", "file=@-;filename=" + name, url},
                kEverySection);
  };
  // Without its secret path the link serves nobody else on the network.
  EXPECT_EQ(upload(link.section('/', 0, 2) + '/', "stranger.conf"), "403");
  EXPECT_TRUE(upload(link, "phone.conf").endsWith("Uploaded</p></body></html>200"));
  EXPECT_EQ(window.text("wifi_upload_file_0"), "phone.conf");
  window.screenshot("wifi_uploaded");
  back();
  // Two files are the default one and phone.conf; the refused upload added none.
  ASSERT_TRUE(comesToHaveFiles(2));
  EXPECT_EQ(stored(lastFileId()), kEverySection);
}

// The servers listen on IPv4 alone, so a link must not name the machine's IPv6 address.
TEST_F(ConfigTab, TheWifiLinkReachesItsServerWhenTheKnownAddressIsIpv6) {
  app.state.localIp.set("fd00::2");
  window.click("config_wifi_upload");
  EXPECT_TRUE(window.sees("http://"));
  // The link is used just as shown. The helper that puts in the loopback address would hide the
  // very host that is being tested.
  const QString link = window.text("wifi_upload_link");
  EXPECT_EQ(curl({"--noproxy", "*", "-o", "/dev/null", "-w", "%{http_code}", link}), "200")
      << link.toStdString();
}

TEST_F(ConfigTab, TheTextEditorFindsTakesRemoteEditsAndGuardsChanges) {
  app.state.localIp.set("192.0.2.1");
  clicks({"config_file_default", "config_action_edit_text"});
  // With -T curl sends its input as a PUT to the editor's link, and the text lands in the open
  // editor without being saved.
  curl({"--noproxy", "*", "-T", "-", shownLink("editor_link")}, "# Aa aa\n# a.\n");
  window.click("editor_find");
  window.type("find_field", "a.");
  // Taken literally, "a." occurs once, at the end of the second line.
  EXPECT_EQ(window.text("find_counter"), "1/1");
  // As a pattern that ignores case, "a." matches "Aa", "aa" and "a.", which makes three.
  clicks({"find_regex", "find_next"});
  EXPECT_EQ(window.text("find_counter"), "1/3");
  // Minding case there are still three, but others: "a " from the end of "Aa", then "aa" and "a.".
  // Going back from the first one wraps round to the last.
  clicks({"find_case", "find_previous"});
  EXPECT_EQ(window.text("find_counter"), "3/3");
  // An unclosed bracket is no valid pattern; it counts as no match and not as an error.
  window.type("find_field", "(");
  EXPECT_EQ(window.text("find_counter"), "None");
  window.press(Qt::Key_Escape);
  EXPECT_TRUE(window.waitUntilGone("find_field"));

  // Going back with unsaved text asks first; cancelling stays in the editor, so the text can still
  // be saved.
  clicks({"back", "alert_cancel", "save"});
  EXPECT_EQ(stored(), "# Aa aa\n# a.\n");
  clicks({"config_restore_default", "alert_confirm"});
  EXPECT_TRUE(eventually([&] { return stored() == defaultConfigText(); }));
}

// A long line wraps where the editor's view of the text ends, right of the line numbers, whose
// column widens with the count of lines.
TEST_F(ConfigTab, LongLinesWrapWithinTheEditorsView) {
  const QString line = "# " + QString("a rule that reaches past the edge ").repeated(4) + '\n';
  // The cast is unchecked, so only keys of plain text editors may be passed. The layout may settle
  // after the text is set, hence the polling.
  const auto fits = [&](const QString& key) {
    auto* editor = static_cast<QPlainTextEdit*>(window.find(key));
    return eventually(
        [&] { return editor->document()->size().width() <= editor->viewport()->width(); });
  };
  openDefaultWith(line.repeated(120));
  window.click("config_view");
  EXPECT_TRUE(fits("viewer_text"));
  back();
  window.click("config_edit_text");
  EXPECT_TRUE(fits("editor_text"));
  // From 120 lines to 9 and then to 1000, the numbers need fewer digits and then more, so the room
  // for the text grows and shrinks while the editor is open.
  window.type("editor_text", line.repeated(9));
  EXPECT_TRUE(fits("editor_text"));
  window.type("editor_text", line.repeated(1000));
  EXPECT_TRUE(fits("editor_text"));
}

TEST_F(ConfigTab, TappingTheTabAgainAsksBeforeItDropsUnsavedText) {
  // The editor opens once the file has been read.
  clicks({"config_file_default", "config_action_edit_text"});
  window.find("editor_text");
  window.click("tab_profiles");
  // Nothing was typed, so the tab leaves the editor without a question.
  EXPECT_FALSE(window.has("alert_cancel"));
  EXPECT_TRUE(window.waitUntilGone("editor_text"));

  clicks({"config_file_default", "config_action_edit_text"});
  window.type("editor_text", "# typed, not saved\n");
  window.click("tab_profiles");
  ASSERT_TRUE(window.has("alert_cancel"));
  window.click("alert_cancel");
  EXPECT_EQ(window.text("editor_text"), "# typed, not saved\n");

  clicks({"tab_profiles", "alert_confirm"});
  EXPECT_TRUE(window.waitUntilGone("editor_text"));
  window.find("config_file_default");
  // The dropped text never reached the file.
  EXPECT_EQ(stored(), defaultConfigText());
}

TEST_F(ConfigTab, AScriptIsCheckedBeforeItIsSavedAndCanBeTested) {
  openDefaultWith(kEverySection);
  clicks({"config_script", "script_line_0", "script_test"});
  EXPECT_TRUE(window.sees("js file is not found => greet.js"));
  clicks({"back", "script_edit_file"});
  // Saving a script checks it first; this one does not parse, so the editor stays open with its
  // text.
  window.type("editor_text", "function main( {");
  window.click("save");
  EXPECT_TRUE(window.sees("SyntaxError"));
  window.type("editor_text",
              "function main(c) {\n"
              "  const names = c.proxies?.map(({name}) => `🇭🇰 ${name}`) ?? [];\n"
              "  return {...c, 'proxy-groups': [{name: 'All', type: 'select', proxies: names}]};\n"
              "}\n");
  window.screenshot("script_editor");
  clicks({"save", "script_test"});
  EXPECT_TRUE(window.sees("execute => jsc"));
  window.screenshot("script_test");
  back();

  // A download of nothing but blanks is no script.
  const test::HttpServer blank(" \n");
  window.type("script_path", toQString(blank.Url("/greet.js")));
  window.click("script_test");
  EXPECT_TRUE(window.sees("js file is not found => http://"));
  // A blank answer is final: the script is not asked for a second time.
  EXPECT_EQ(blank.requests(), 1);
  back();

  // Nor does the log take in all that a stranger's script throws, which held up the window for
  // minutes where it was a megabyte.
  const test::HttpServer loud("throw 'x'.repeat(1e5)");
  window.type("script_path", toQString(loud.Url("/loud.js")));
  window.click("script_test");
  // This line marks the end of the run, so the log's size is taken only when nothing more will be
  // added.
  EXPECT_TRUE(window.sees("context dealloc"));
  EXPECT_LT(window.text("script_log").size(), 2000);
  back();
  // But it keeps the place where an error so long was thrown.
  const test::HttpServer thrown("throw new Error('x'.repeat(1e5))");
  window.type("script_path", toQString(thrown.Url("/thrown.js")));
  window.click("script_test");
  EXPECT_TRUE(window.sees("context dealloc"));
  EXPECT_THAT(window.text("script_log").toStdString(), HasSubstr("x… (line 1, column"));
  back();
  // Nor the path that the line gives, which is anyone's too.
  window.type("script_path", QString(100'000, u'p'));
  window.click("script_test");
  EXPECT_TRUE(window.sees("context dealloc"));
  EXPECT_LT(window.text("script_log").size(), 5000);
  back();

  // The file editor takes a bare name only, so a path that climbs out of the scripts folder is
  // refused before any editor opens.
  window.type("script_path", "../config.yaml");
  window.click("script_edit_file");
  EXPECT_TRUE(window.sees("plain file name"));
}

// A line may come in anyone's configuration or module, so its test reads no file but one inside
// the scripts folder, though a good script lies where the path leads.
TEST_F(ConfigTab, AScriptTestReadsNoFileOutsideTheScriptsFolder) {
  const QString outside = app.paths.inSupport("outside.js");
  const QString inside = app.paths.inSupport("app_scripts/sub/inside.js");
  Must(writeTextFile(outside, "function main(c) { return c }\n"));
  Must(writeTextFile(inside, "let plain = 1\n"));
  openDefaultWith(kEverySection);
  clicks({"config_script", "script_line_0"});
  // The same file by two ways, a relative path that climbs out and an absolute one. A valid script
  // lies there, so "not found" can only come from the rule about the folder.
  for (const QString& path : {QString("../outside.js"), outside}) {
    window.type("script_path", path);
    window.click("script_test");
    EXPECT_TRUE(window.sees("js file is not found => " + path)) << path.toStdString();
    EXPECT_THAT(window.text("script_log").toStdString(), Not(HasSubstr("script loaded")));
    back();
  }
  // Inside the folder both forms are accepted, a path through a subfolder and an absolute one, so
  // the rule goes by where a path leads and not by how it is written.
  for (const QString& path : {QString("sub/inside.js"), inside}) {
    window.type("script_path", path);
    window.click("script_test");
    EXPECT_TRUE(window.sees("execute => jsc")) << path.toStdString();
    back();
  }
}

// A script called nul.js is, where the system has such devices, the null device in whatever folder
// it lies, which a line from anyone's configuration must not have read or written; elsewhere it is
// a script like any other.
TEST_F(ConfigTab, AScriptWithTheNameOfADeviceIsNoFileWhereTheSystemHasOne) {
  const bool device = platform::NamesDevice("nul.js");
  if (!device) {
    Must(writeTextFile(app.paths.inSupport("app_scripts/sub/nul.js"),
                       "function main(c) { return c }\n"));
  }
  openDefaultWith(kEverySection);
  clicks({"config_script", "script_line_0"});
  window.type("script_path", "sub/nul.js");
  window.click("script_test");
  EXPECT_TRUE(window.sees(device ? "js file is not found => sub/nul.js" : "execute => jsc"));
  back();
  window.type("script_path", "nul.js");
  window.click("script_edit_file");
  if (device) {
    EXPECT_TRUE(window.sees("plain file name"));
  } else {
    // This is the text that a new script starts with: it says main(config), whereas the file
    // written under sub/ above says main(c).
    EXPECT_THAT(window.text("editor_text").toStdString(), HasSubstr("function main(config)"));
  }
}

// A save checks the script by running it, which takes as long as the script does: a later save of
// a script that runs sooner must not find its text written over by the earlier one.
TEST_F(ConfigTab, TheLastSaveOfAScriptIsTheOneKept) {
  openDefaultWith(kEverySection);
  clicks({"config_script", "script_line_0", "script_edit_file"});
  // The loop stands outside main, so merely loading the script takes 1.5 seconds, and its check is
  // still running when the second save is made.
  const QString slow =
      "const end = Date.now() + 1500; while (Date.now() < end);\n"
      "function main(c) { return c }\n";
  window.type("editor_text", slow);
  window.click("save");
  const QString fast = "function main(c) { return {...c, mark: 1} }\n";
  window.type("editor_text", fast);
  window.click("save");
  EXPECT_TRUE(window.waitUntilGone("editor_text"));
  const QString file = app.paths.inSupport("app_scripts") + "/greet.js";
  // Reads the script's file from the disk and hides the fixture's function of the same name, which
  // reads configurations.
  const auto stored = [&] { return readTextFile(file).value_or(QString()); };
  EXPECT_TRUE(eventually([&] { return stored() == fast; }));
  // Past the end of the first save's run.
  EXPECT_FALSE(eventually([&] { return stored() != fast; }, 2s)) << stored().toStdString();
}

// The test's page may be closed while the script runs, and its outcome is told all the same.
TEST_F(ConfigTab, AScriptTestClosedWhileItRunsStillTellsHowItEnded) {
  QStringList notified;
  // Ties the connection to this test. It is declared after the list, so it is destroyed first, and
  // no notice can reach a list that is already gone.
  const QObject listening;
  QObject::connect(&app.notices, &Notices::desktopNotification, &listening,
                   [&](const QString& text) { notified.append(text); });
  openDefaultWith(kEverySection);
  clicks({"config_script", "script_line_0"});
  const test::HttpServer slow("const end = Date.now() + 1500; while (Date.now() < end);");
  window.type("script_path", toQString(slow.Url("/slow.js")));
  window.click("script_test");
  EXPECT_TRUE(window.sees("script try to read js file"));
  back();
  EXPECT_TRUE(eventually([&] { return !notified.isEmpty(); }));
  // Exactly one notice, and one request below: closing the page neither repeats the outcome nor
  // runs the script again.
  EXPECT_EQ(notified, QStringList{"Success"});
  EXPECT_EQ(slow.requests(), 1);
}

// A script run from its editor tells its outcome only to its page: once that is closed, nobody
// waits for the program, which would otherwise hold its turn to the end of the script's time.
TEST_F(ConfigTab, AScriptRunFromItsEditorEndsWithItsPage) {
  QThreadPool& pool = *QThreadPool::globalInstance();
  const int threads = pool.maxThreadCount();
  // With a single thread the endless script takes up the whole pool, so any later script has to
  // wait until it is stopped. The pool belongs to the whole process, which is why its size is put
  // back at the end.
  pool.setMaxThreadCount(1);
  openDefaultWith(kEverySection);
  clicks({"config_script", "script_line_0", "script_edit_file"});
  window.type("editor_text", "for (;;);");
  window.click("script_run");
  window.find("script_log");
  // Gives the script time to be running, and not merely queued, when its page is closed.
  Must(await(delay(500ms)));
  back();
  const auto closed = std::chrono::steady_clock::now();
  // This trivial script can only run once the endless one has given up the thread, so its quick
  // end shows that closing the page stopped the other.
  EXPECT_OK(await(validateScript("1")));
  EXPECT_LT(std::chrono::steady_clock::now() - closed, 2s);
  pool.setMaxThreadCount(threads);
}

// Once in the light scheme, and once in the dark one with the core down.
class EveryConfigPage : public ConfigTab, public testing::WithParamInterface<bool> {};
// Bool() yields false and then true, so the run ending in /0 is the light one and /1 the dark one.
INSTANTIATE_TEST_SUITE_P(Dark, EveryConfigPage, testing::Bool());

TEST_P(EveryConfigPage, OpensAndGoesBack) {
  const bool dark = GetParam();
  app.state.themeSetting.field(&ThemeProps::themeMode)
      .set(dark ? AppThemeMode::dark : AppThemeMode::light);
  if (dark) {
    // The wait matters: the pages are to be opened with the core known to be down, not while its
    // loss is still being noticed.
    app.core.crash();
    ASSERT_TRUE(eventually([&] { return app.state.coreStatus.get() == CoreStatus::disconnected; }));
  }
  int shots = 0;
  const auto look = [&](const QString& name) {
    // The running number keeps the pictures in the order of the walk, from config_light_01_list
    // on.
    window.screenshot(qformat("config_{}_{:02}_{}", dark ? "dark" : "light", ++shots, name));
  };
  // Opens a page, does what is asked within it and goes back one page, which must lead to the
  // title it started from. Visits nest, so whatever runs inside has to end on the page where it
  // began, or the single step back would land elsewhere.
  const auto visit = [&](
                         const QString& key, const std::function<void()>& inside = [] {}) {
    const QString title = window.title();
    window.click(key);
    look(key);
    inside();
    back();
    EXPECT_TRUE(eventually([&] { return window.title() == title; })) << qPrintable(key);
  };

  Must(await(app.configs.importConfig("", "travel.conf")));
  Must(await(app.configs.saveConfigContent("default", kEverySection)));
  look("list");
  window.click("config_file_default");
  look("actions");
  window.click("sheet_cancel");
  visit("config_wifi_upload");
  visit("config_test_rules", [&] {
    window.type("test_rules_field", "www.example.com");
    window.click("test_rules_run");
    EXPECT_EQ(window.detail("test_rules_policy"), "DIRECT");
    look("tested");
  });
  visit("config_modules", [&] {
    window.click("modules_new");
    window.type("editor_text",
                "#!name=Ads\n#!desc=Blocks advertising\n[Rule]\nDOMAIN,ads.example.com,REJECT");
    window.click("save");
    ASSERT_TRUE(window.waitUntilGone("editor_text"));
    // The id is given when the module is saved, so it can be read only after the editor has
    // closed; the keys below are built from it.
    const QString id = app.configs.modules()->first().id;
    look("one_module");
    visit("module_info_" + id);
    clicks({"modules_edit", "module_" + id, "modules_disable"});
    look("modules_editing");
    EXPECT_TRUE(eventually([&] { return !window.isOn("module_" + id); }));
    clicks({"modules_delete", "alert_confirm"});
    EXPECT_TRUE(window.waitUntilGone("module_" + id));
  });
  visit("config_file_info_default", [&] {
    window.find("config_view");
    look("loaded");
    visit("config_general", [&] { visit("general_include"); });
    visit("config_proxy_groups", [&] {
      visit("policy_groups_add", [&] {
        visit("policy_group_type");
        visit("policy_group_members", [&] { visit("members_add"); });
      });
    });
    // For each section, the pages that open from the form of its first line. The names serve
    // twice, in config_rule for the section and in rule_line_0 for the line.
    const std::pair<QString, QStringList> sections[] = {
        {"rule", {"rule_type", "rule_policy"}},
        {"host", {}},
        {"url_rewrite", {"url_rewrite_action"}},
        {"header_rewrite", {"header_rewrite_type", "header_rewrite_action"}},
        {"body_rewrite", {"body_rewrite_type"}},
        {"map_local", {"map_local_type"}},
        {"script", {"script_type", "script_engine", "script_test"}}};
    for (const auto& section : sections) {
      visit("config_" + section.first, [&] {
        visit(section.first + "_line_0", [&] {
          for (const QString& key : section.second) visit(key);
        });
      });
    }
    visit("config_rule", [&] {
      clicks({"section_more", "section_replace_policy"});
      look("replace_policy");
      visit("replace_find");
      // The first step leaves the replacement form, which was opened by plain clicks and so has no
      // visit to close it.
      clicks({"back", "section_more", "section_edit", "rule_line_1"});
      look("rules_editing");
    });
    visit("config_script", [&] {
      visit("section_add", [&] {
        window.type("script_path", "new.js");
        window.click("script_edit_file");
        window.find("editor_text");
        look("script_editor");
        visit("script_run", [&] { EXPECT_TRUE(window.sees("Success")); });
        // Closes the editor only; the visit around it then closes the new script's form, and as
        // neither was saved, no line is added to the file.
        back();
      });
    });
    visit("config_mitm", [&] {
      visit("mitm_certificate", [&] {
        window.click("ca_generate");
        window.click("ca_name");
        look("authority");
      });
      // The passphrase is filled in by the app, so its length is polled for and its text is not
      // compared.
      EXPECT_TRUE(eventually([&] { return window.text("mitm_passphrase").size() == 8; }));
    });
    visit("config_view", [&] { window.click("viewer_view_1"); });
    visit("config_edit_text", [&] {
      window.click("editor_find");
      window.type("find_field", "example");
      look("finding");
      window.resize(900, 600);
      look("finding_wide");
    });
  });
  // Looking is not editing: after all these pages, with a replacement begun, a script run and an
  // authority generated, the file is as it was.
  EXPECT_EQ(stored(), kEverySection);
}

}  // namespace
}  // namespace kestrune::app
