/*
 * Checks the reader and the builder of share links against nodes written as short YAML. read() and
 * flow() bring both sides to the same Value, so one comparison covers a whole node. The tables
 * hold links with their expected nodes, texts that must give nothing, nodes that must survive a
 * trip through a link and back, and pasted texts with the part to import.
 */
#include "app/profiles/nodes/share_link_builder.h"
#include "app/profiles/nodes/share_link_parser.h"
#include "base/yaml.h"
#include "tests/support/qt/waiting.h"

namespace kestrune::app {
namespace {

using test::Must;

// Drops the '=' padding, so cases whose length is no multiple of 3 also show that the decoder
// takes unpadded Base64.
QString base64(const QByteArray& text) { return text.toBase64(QByteArray::OmitTrailingEquals); }

// Nothing read becomes an empty Value. That equals no expected node, and it is what the refusal
// test compares with.
Value read(const QString& link) {
  const std::optional<ShareLinkNode> node = parseShareLink(link);
  return node ? Value(node->map) : Value();
}

// The braces make the entries a YAML flow map. Quotes in a case thus carry meaning: port: 1 is a
// number, up: '20' a text, and '::1' needs them for its colons.
Value flow(const std::string& entries) { return Must(ParseYaml('{' + entries + '}')); }

// The pairs show what a form fills in or renames. A missing port becomes 443 for Hysteria and
// Juicity, 51820 for WireGuard and 1080 for SOCKS; Juicity arrives as type tuic, and httpupgrade
// as network ws with v2ray-http-upgrade set. In VLESS, type=http means h2, while headerType=http
// means the http network. REALITY without fp gets the chrome fingerprint. A remark in the query
// beats the name after '#'.
TEST(ShareLink, ReadsEveryForm) {
  const std::pair<QString, const char*> cases[] = {
      {" SS://" + base64("aes-128-gcm:p@ss@h.example.com:8388") + "#香港 100% ",
       "name: 香港 100%, server: h.example.com, port: 8388, type: ss, cipher: aes-128-gcm, "
       "password: p@ss"},
      {"ss://" + base64("none:") + "@[::1]:1/?plugin=obfs-local%3Bobfs%3Dtls%3Bobfs-host%3Db",
       "name: 'SS ::1', server: '::1', port: 1, type: ss, cipher: none, password: '', "
       "plugin: obfs, plugin-opts: {mode: tls, host: b}"},
      {"ss://none:a+b@h:1?plugin=v2ray-plugin;tls;host=b;path=/p#n",
       "name: n, server: h, port: 1, type: ss, cipher: none, password: a+b, "
       "plugin: v2ray-plugin, plugin-opts: {mode: websocket, host: b, path: /p, tls: true}"},
      {"ssr://" + base64("h:1::rc4::cHc/?remarks=bg&obfsparam=YQ&udp=1"),
       "name: n, server: h, port: 1, type: ssr, cipher: rc4, password: pw, protocol: origin, "
       "obfs: plain, obfs-param: a, udp: true"},
      {"vmess://" + base64(R"({"add":"h","port":1,"id":"u","aid":"2","net":"ws","host":"b",)"
                           R"("tls":"tls","sni":"s"})"),
       "name: VMess h, server: h, port: 1, type: vmess, uuid: u, alterId: 2, cipher: auto, "
       "tls: true, servername: s, network: ws, ws-opts: {headers: {Host: b}}"},
      {"vmess://" + base64(R"({"add":"h","port":1,"id":"u","net":"httpupgrade","path":"/u",)"
                           R"("host":"b"})"),
       "name: VMess h, server: h, port: 1, type: vmess, uuid: u, alterId: 0, cipher: auto, "
       "network: ws, ws-opts: {path: /u, headers: {Host: b}, v2ray-http-upgrade: true}"},
      {"vmess://" + base64(R"({"add":"h","port":1,"id":"u","net":"kcp","type":"srtp",)"
                           R"("path":"s"})"),
       "name: VMess h, server: h, port: 1, type: vmess, uuid: u, alterId: 0, cipher: auto, "
       "network: kcp, mkcp-opts: {header: srtp, seed: s}"},
      {"vmess://" + base64(R"({"add":"h","port":1,"id":"u","net":"xhttp","type":"none",)"
                           R"("path":"/x"})"),
       "name: VMess h, server: h, port: 1, type: vmess, uuid: u, alterId: 0, cipher: auto, "
       "network: xhttp, xhttp-opts: {path: /x}"},
      {"vmess://" + base64(R"({"add":"h","port":1,"id":"u","net":"tcp","type":"http",)"
                           R"("path":"/p","host":"b"})"),
       "name: VMess h, server: h, port: 1, type: vmess, uuid: u, alterId: 0, cipher: auto, "
       "network: http, http-opts: {path: [/p], headers: {Host: [b]}}"},
      {"vmess://" + base64(R"({"add":"h","port":1,"id":"u","net":"tcp","type":"http"})"),
       "name: VMess h, server: h, port: 1, type: vmess, uuid: u, alterId: 0, cipher: auto, "
       "network: http, http-opts: {path: [/]}"},
      // HTTP/2 takes one of its hosts for each connection.
      {"vmess://" + base64(R"({"add":"h","port":1,"id":"u","net":"h2","path":"/p",)"
                           R"("host":"a.example,b.example"})"),
       "name: VMess h, server: h, port: 1, type: vmess, uuid: u, alterId: 0, cipher: auto, "
       "network: h2, h2-opts: {path: /p, host: [a.example, b.example]}"},
      {"vmess://" + base64("auto:u@h:1") + "?remarks=a+b&tfo=TRUE",
       "name: a b, server: h, port: 1, type: vmess, uuid: u, alterId: 0, cipher: auto, tfo: true"},
      {"vless://u@H:1?security=reality&sni=s&pbk=k&sid=01&flow=f&encryption=none&type=grpc#n",
       "name: n, server: h, port: 1, type: vless, uuid: u, tls: true, servername: s, flow: f, "
       "client-fingerprint: chrome, reality-opts: {public-key: k, short-id: '01'}, network: grpc"},
      {"vless://u@h:1?type=tcp&headerType=http&path=%2Fp&host=b&method=PUT#n",
       "name: n, server: h, port: 1, type: vless, uuid: u, network: http, "
       "http-opts: {path: [/p], method: PUT, headers: {Host: [b]}}"},
      // So does the HTTP disguise, from the Host values.
      {"vless://u@h:1?headerType=http&host=a.example,b.example#n",
       "name: n, server: h, port: 1, type: vless, uuid: u, network: http, "
       "http-opts: {path: [/], headers: {Host: [a.example, b.example]}}"},
      {"vless://u@h:1?type=http&path=%2Fp#n",
       "name: n, server: h, port: 1, type: vless, uuid: u, network: h2, h2-opts: {path: /p}"},
      {"vless://" + base64("auto:u@h:1") + "?remark=r&xtls=2#n",
       "name: r, server: h, port: 1, type: vless, uuid: u, flow: xtls-rprx-vision"},
      {"trojan://p%40@[2001:db8::1]:443?type=ws&path=%2Fw&fp=safari&insecure=1#n",
       "name: n, server: '2001:db8::1', port: 443, type: trojan, password: p@, "
       "skip-cert-verify: true, client-fingerprint: safari, network: ws, ws-opts: {path: /w}"},
      {"hy://h?auth=a&obfsParam=o&alpn=h3",
       "name: Hysteria h, server: h, port: 443, type: hysteria, auth-str: a, protocol: udp, "
       "up: '20', down: '100', obfs: o, alpn: [h3]"},
      {"hysteria://h?auth=a&alpn=h3,hysteria",
       "name: Hysteria h, server: h, port: 443, type: hysteria, auth-str: a, protocol: udp, "
       "up: '20', down: '100', alpn: [h3, hysteria]"},
      {"hysteria://h:1?auth=a&obfs=xplus&obfsParam=k",
       "name: Hysteria h, server: h, port: 1, type: hysteria, auth-str: a, protocol: udp, "
       "up: '20', down: '100', obfs: k"},
      {"juicity://u:p@h?congestion_control=bbr#n",
       "name: n, server: h, port: 443, type: tuic, uuid: u, password: p, "
       "congestion-controller: bbr"},
      {"wg://k@h?publickey=a+b=&reserved=1,x,3&mtu=x#n",
       "name: n, server: h, port: 51820, type: wireguard, private-key: k, ip: 10.0.0.2/32, "
       "udp: true, public-key: a+b=, reserved: [1, 3]"},
      // The core takes one address of each family, under a key of its own.
      {"wireguard://k@h?address=fd00::2/128,10.0.0.2/32",
       "name: WireGuard h, server: h, port: 51820, type: wireguard, private-key: k, "
       "ip: 10.0.0.2/32, ipv6: 'fd00::2/128', udp: true"},
      {"brook://?server=h:9&password=p",
       "name: Brook h, server: h, port: 9, type: socks5, password: p"},
      {"socks://" + base64("u:p") + "@h",
       "name: Socks5 h, server: h, port: 1080, type: socks5, username: u, password: p"},
      // A login's Base64 written as it is, whose "/" is no end of the authority.
      {"socks://YWI/OmNk@h:1",
       "name: Socks5 h, server: h, port: 1, type: socks5, username: ab?, password: cd"},
      {"http://YWI/OmNk@h:1",
       "name: HTTP h, server: h, port: 1, type: http, username: ab?, password: cd"},
      {"n = HTTP2, h, 443, u, p, sni=s",
       "name: n, server: h, port: 443, type: http, tls: true, username: u, password: p, sni: s, "
       "alpn: [h2]"},
      {"n=ss,h,1,password=a=b,obfs=ws,path=/p,udp=1",
       "name: n, server: h, port: 1, type: ss, cipher: aes-256-gcm, password: a=b, udp: true, "
       "network: ws, ws-opts: {path: /p}"},
      {"n=juicity,h,1,u,p", "name: n, server: h, port: 1, type: tuic, uuid: u, password: p"},
  };
  // EXPECT_EQ goes on after a mismatch, so one run reports all failing links, named by qPrintable.
  for (const auto& [link, node] : cases) EXPECT_EQ(read(link), flow(node)) << qPrintable(link);
}

// A port must be a whole number up to 65535, so 65536 and 1x fail, and Trojan and VLESS have no
// default port to fall back on. A login must be complete: TUIC needs its password, VMess its id.
// An http address with a page is no proxy server, which leaves it to isSubscriptionUrl. Line forms
// are guarded too: "a:b" and "- n" look like YAML, and a line that starts with status= carries
// traffic numbers in subscription texts, not a server.
TEST(ShareLink, RefusesWhatNamesNoServer) {
  for (const QString& text : QStringList{
           "", "ftp://h:1", "trojan://p@h", "trojan://h:1", "trojan://p@h:65536", "trojan://p@h:1x",
           "vless://u@h", "tuic://u@h:1", "hy://h", "ss://bm9jb2xvbg@h:1", "http://h:1/page",
           "https://h", "vmess://" + base64(R"({"add":"h","port":1})"), "a:b=http,h,1",
           "n=socks,h,1", "n=http,h", "n=ss,h,1", "status=http,h,1", "- n=http,h,1"}) {
    EXPECT_EQ(read(text), Value()) << qPrintable(text);
  }
}

TEST(ShareLink, NamesCannotBreakOutOfTheYaml) {
  // Decoded, the name is an a, a line feed, "rules: [", a quote, a backslash, NUL, escape and
  // U+0085, which older YAML counts as a line break. Written raw, its second line would open a
  // rules key beside proxies.
  const ShareLinkNode node = parseShareLink("socks://h:1#a%0Arules:%20[%22%5C%00%1B%C2%85").value();
  // Reading the YAML back must give one proxies list with this node and nothing beside it, its
  // name unchanged to the last control character.
  EXPECT_EQ(Must(ParseYaml(node.yaml().toStdString())),
            Value(ValueMap{{"proxies", ValueList{node.map}}}));
}

// Builder and reader are held to each other: node to link to node must lose nothing and add
// nothing. The two hosts matter because an IPv6 address needs brackets in a link and must come
// back without them.
TEST(ShareLink, BuiltLinksReadBack) {
  for (const char* server : {"h.example.com", "2001:db8::1"}) {
    for (const char* options : {
             "type: ss, cipher: aes-128-gcm, password: 'p:/@?'",
             "type: ss, cipher: none, password: p, plugin: obfs, plugin-opts: {mode: tls, host: b}",
             "type: ss, cipher: none, password: p, plugin: v2ray-plugin, "
             "plugin-opts: {mode: websocket, host: b, path: '/p?a=b', tls: true}",
             "type: ssr, cipher: rc4, password: p, protocol: auth, obfs: tls, obfs-param: a",
             "type: vmess, uuid: u, alterId: 1, cipher: auto, tls: true, servername: s, "
             "network: ws, ws-opts: {path: /p, headers: {Host: b}}",
             "type: vmess, uuid: u, alterId: 0, cipher: auto, network: grpc, "
             "grpc-opts: {grpc-service-name: g}",
             "type: vmess, uuid: u, alterId: 0, cipher: auto, network: h2, h2-opts: {path: /h}",
             "type: vmess, uuid: u, alterId: 0, cipher: auto, network: h2, "
             "h2-opts: {path: /h, host: [a, b]}",
             "type: vmess, uuid: u, alterId: 0, cipher: auto, network: ws, "
             "ws-opts: {path: /u, headers: {Host: b}, v2ray-http-upgrade: true}",
             "type: vmess, uuid: u, alterId: 0, cipher: auto, network: xhttp, "
             "xhttp-opts: {path: /x, host: b}",
             "type: vmess, uuid: u, alterId: 0, cipher: auto, network: mkcp, "
             "mkcp-opts: {header: wechat-video, seed: s}",
             "type: vmess, uuid: u, alterId: 0, cipher: auto, network: kcp",
             "type: vmess, uuid: u, alterId: 0, cipher: auto, network: mekya",
             "type: vmess, uuid: u, alterId: 0, cipher: auto, network: http, "
             "http-opts: {path: [/p], headers: {Host: [a, b]}}",
             "type: vless, uuid: u, tls: true, servername: s, flow: f, client-fingerprint: chrome",
             "type: vless, uuid: u, tls: true, servername: s, client-fingerprint: safari, "
             "reality-opts: {public-key: k, short-id: '01'}, flow: xtls-rprx-vision",
             "type: vless, uuid: u, tls: true, client-fingerprint: chrome, alpn: [h2, http/1.1], "
             "fingerprint: ab, encryption: e, network: ws, "
             "ws-opts: {path: '/p?ed=2048', headers: {Host: b}}, skip-cert-verify: true",
             "type: vless, uuid: u, network: ws, "
             "ws-opts: {path: /u, headers: {Host: b}, v2ray-http-upgrade: true}",
             "type: vless, uuid: u, network: grpc, grpc-opts: {grpc-service-name: g}",
             "type: vless, uuid: u, network: h2, h2-opts: {path: /h, host: [b]}",
             "type: vless, uuid: u, network: xhttp, xhttp-opts: {path: /x, host: b, mode: auto}",
             "type: vless, uuid: u, network: http, "
             "http-opts: {path: [/p], method: PUT, headers: {Host: [b]}}",
             "type: vless, uuid: u, network: http, "
             "http-opts: {path: [/p], headers: {Host: [a, b]}}",
             "type: trojan, password: 'p #@', sni: s, skip-cert-verify: true, "
             "client-fingerprint: chrome",
             "type: trojan, password: p, client-fingerprint: firefox, "
             "network: ws, ws-opts: {path: /w, headers: {Host: b}}",
             "type: hysteria, auth-str: a+b, protocol: udp, up: '1', down: '2', sni: s",
             "type: hysteria, auth-str: a, protocol: udp, up: '1', down: '2', alpn: [h3], "
             "ports: '1000-2000,3000'",
             "type: hysteria2, password: p, obfs: salamander, obfs-password: o",
             "type: hysteria2, password: p, sni: s, fingerprint: 'ab:cd'",
             "type: anytls, password: p",
             "type: anytls, password: p, fingerprint: 'ab:cd', skip-cert-verify: true",
             "type: tuic, uuid: u, password: p, skip-cert-verify: true",
             "type: snell, psk: p, version: 3, obfs-opts: {mode: tls, host: b}",
             "type: snell, psk: p, version: 4, udp: true",
             "type: ssr, cipher: rc4, password: p, protocol: origin, obfs: plain, udp: true",
             "type: ssh, username: u, password: p",
             "type: wireguard, private-key: a/b+=, ip: 10.1.0.2/32, udp: true, dns: [a, b], mtu: 9",
             "type: wireguard, private-key: k, ip: 10.1.0.2/32, udp: true, reserved: [1, 2, 3]",
             "type: wireguard, private-key: k, ip: 10.1.0.2/32, ipv6: 'fd00::2/128', udp: true",
             "type: wireguard, private-key: k, ipv6: 'fd00::2/128', udp: true",
             "type: socks5, tls: true, username: '', password: p",
             "type: socks5, tls: true, username: u, password: p, sni: s, skip-cert-verify: true",
             // A colon in a username is escaped, and only the one after it parts the two.
             "type: socks5, username: 'u:x', password: 'p:q'",
             "type: http, username: 'u:x', password: p",
             "type: tuic, uuid: 'u:1', password: 'p:q'",
             "type: ssh, username: 'u:x', password: p",
             "type: mieru, username: 'u:x', password: 'p:q'",
             "type: http, tls: true, alpn: [h2]",
             "type: mieru, username: u, password: p, transport: TCP",
             "type: openconnect, username: 'u@x', sni: s, skip-cert-verify: true",
             "type: relay, password: p, dialer-proxy: d",
         }) {
      // The options go in as an argument, so their braces are not read as format fields. The name
      // is quoted because " #" would start a YAML comment, and the server because of its colons.
      const Value node =
          flow(fmt::format("name: '東京 #1 & co', server: '{}', port: 8443, {}", server, options));
      // value() throws where the builder gives nothing, so a form that stops being built fails the
      // test too.
      EXPECT_EQ(read(buildShareLink(node.AsMap()).value()), node);
      // A name may hold a line break and every character that a link reserves.
      ValueMap named = node.AsMap();
      // The %41 catches a builder that leaves '%' as it is: the reader would turn it into A.
      named.Set("name", "a\nb %41+#?&=@:/ é");
      EXPECT_EQ(read(buildShareLink(named).value()), Value(named));
    }
  }
  // A trip back cannot show needless escapes, so this one compares the text: the blank becomes
  // %20, the parentheses and '!' stay, and the IPv6 host gets brackets.
  EXPECT_EQ(buildShareLink(flow("name: a (b)!, server: '::1', port: 1, type: socks5").AsMap()),
            "socks5://[::1]:1#a%20(b)!");
  EXPECT_FALSE(buildShareLink(flow("server: h, port: 1, type: direct").AsMap()));
  // The type alone does not decide: nodes with obfs or v2ray-plugin have a link form above, one
  // with shadow-tls has none, and no link is built that leaves the plugin out.
  EXPECT_FALSE(buildShareLink(
      flow("server: h, port: 1, type: ss, cipher: none, password: p, plugin: shadow-tls").AsMap()));
  // No port is made up for a node without one, although the reader has a default for SOCKS.
  EXPECT_FALSE(buildShareLink(flow("server: h, type: socks5").AsMap()));
}

TEST(ShareLink, FindsTheImportablePartOfAPastedText) {
  const std::pair<QString, std::optional<QString>> cases[] = {
      {" trojan://p@h:1#my server\n", "trojan://p@h:1#my server"},
      {"try this: https://h/sub?t=1 today", "https://h/sub?t=1"},
      {"socks://a:1#x socks://b:1", "socks://a:1#x"},
      {"http://h:8080", "http://h:8080"},
      {"https://h/", {}},
  };
  for (const auto& [text, link] : cases) EXPECT_EQ(findImportableLink(text), link);
}

}  // namespace
}  // namespace kestrune::app
