#include "core/Corvane/common/convert/converter.h"

#include "base/encoding.h"
#include "base/text.h"
#include "base/yaml.h"
#include "core/Corvane/log/subscription.h"
#include "tests/support/result_matchers.h"

namespace kestrune::convert {
namespace {

using test::Must;

std::string Raw(std::string_view text) { return Base64Encode(text, Base64::kRawUrl); }

std::vector<std::string> Names(std::string_view body) {
  std::vector<std::string> names;
  for (const Value& proxy : Must(ConvertsV2Ray(body))) names.push_back(proxy["name"].AsString());
  return names;
}

// The expected mappings are YAML without the outer braces.
void ExpectMappings(std::initializer_list<std::pair<std::string, std::string>> cases) {
  for (const auto& [link, expected] : cases) {
    Value proxy = Must(ConvertsV2Ray(link)).back();
    if (proxy["ws-opts"]["headers"]["User-Agent"].AsString().starts_with("Mozilla/5.0 (")) {
      proxy.Slot("ws-opts").Slot("headers").Set("User-Agent", "any");
    }
    EXPECT_EQ(proxy, Must(ParseYaml("{" + expected + "}"))) << link;
  }
}

TEST(ConverterTest, ConvertsEachScheme) {
  ExpectMappings({
      {"SS://" + Raw("aes-128-gcm:p?>~:w") +
           "@[2001:db8::1]:80?uot=1&plugin=obfs-local%3Bobfs%3Dtls%3Bobfs-host%3Dh#a%20b",
       "name: a b, type: ss, server: '2001:db8::1', port: '80', cipher: aes-128-gcm, password: "
       "'p?>~:w',"
       "udp: true, udp-over-tcp: true, plugin: obfs, plugin-opts: {mode: tls, host: h}"},
      {"ss://" + Raw("none:pw@s.example.com:81") + "#n",
       "name: n, type: ss, server: s.example.com, port: '81', cipher: none, password: pw, udp: "
       "true"},
      {"ss://" + Base64Encode("none:pw@s.example.com:821") + "#n",
       "name: n, type: ss, server: s.example.com, port: '821', cipher: none, password: pw, udp: "
       "true"},
      {"ss://" + Raw("aes-128-gcm:1/x?y#z@s:83") + "#n",
       "name: n, type: ss, server: s, port: '83', cipher: aes-128-gcm, password: '1/x?y#z', udp: "
       "true"},
      // The standard alphabet writes a "?" in the third place of three as "/".
      {"ss://" + Base64Encode("aes-128-gcm:ab?@192.0.2.1:84") + "#n",
       "name: n, type: ss, server: 192.0.2.1, port: '84', cipher: aes-128-gcm, password: 'ab?', "
       "udp: true"},
      {"ss://none:p%40w@s:1?plugin=v2ray-plugin%3Btls%3Bobfs%3Dwebsocket%3Bhost%3Dh%3Bpath%3D/p",
       "name: '', type: ss, server: s, port: '1', cipher: none, password: p@w, udp: true,"
       "plugin: v2ray-plugin, plugin-opts: {mode: websocket, host: h, path: /p, tls: true}"},
      // TLS is an option of its own, not any word that holds the letters.
      {"ss://none:p@s:1?plugin=v2ray-plugin%3Bmode%3Dwebsocket%3Bhost%3Dtls.h%3Bpath%3D/tls",
       "name: '', type: ss, server: s, port: '1', cipher: none, password: p, udp: true, "
       "plugin: v2ray-plugin, plugin-opts: {mode: websocket, host: tls.h, path: /tls, tls: false}"},
      {"ssr://" +
           Raw("s:2:origin:rc4-md5:plain:" + Raw("pw") + "/?remarks=Pj4+&obfsparam=" + Raw("o")),
       "name: '>>>', type: ssr, server: s, port: '2', protocol: origin, cipher: rc4-md5, obfs: "
       "plain,"
       "password: pw, udp: true, obfs-param: o"},
      {"tuic://id:pw@s:3?congestion_control=bbr&alpn=h3,x&disable_sni=1&udp_relay_mode=quic#n",
       "name: n, type: tuic, server: s, port: '3', udp: true, uuid: id, password: pw, alpn: [h3, "
       "x],"
       "congestion-controller: bbr, disable-sni: true, udp-relay-mode: quic"},
      {"tuic://tok@s:3#n", "name: n, type: tuic, server: s, port: '3', udp: true, token: tok"},
      {"https://u%40x:p%20:w@s:4",
       "name: 's:4', type: http, server: s, port: '4', username: u@x, password: 'p :w', tls: true,"
       "skip-cert-verify: false"},
      {"socks://" + Base64Encode("u:p:w") + "@s:5#n",
       "name: n, type: socks5, server: s, port: '5', username: u, password: 'p:w', "
       "skip-cert-verify: false"},
      // A login's Base64 written as it is, whose "/" is no end of the authority.
      {"socks://YWI/OmNk@s:5#n",
       "name: n, type: socks5, server: s, port: '5', username: ab?, password: cd, "
       "skip-cert-verify: false"},
      {"http://YWI/OmNk@s:5#n",
       "name: n, type: http, server: s, port: '5', username: ab?, password: cd, "
       "skip-cert-verify: false"},
      {"socks5h://user@s:5#n",
       "name: n, type: socks5, server: s, port: '5', username: user, password: '', "
       "skip-cert-verify: false"},
      // A Trojan server knows only a password, which may hold a colon.
      {"trojan://p:w@s:6#n",
       "name: n, type: trojan, server: s, port: '6', password: 'p:w', udp: true, "
       "skip-cert-verify: false, client-fingerprint: chrome"},
      {"trojan://pw@s:6?type=WS&path=/p&allowInsecure=t&sni=x&pcs=ab#n",
       "name: n, type: trojan, server: s, port: '6', password: pw, udp: true, skip-cert-verify: "
       "true,"
       "sni: x, network: ws, ws-opts: {path: /p, headers: {User-Agent: any}}, client-fingerprint: "
       "chrome,"
       "fingerprint: ab"},
      {"anytls://pw@s:7?insecure=true&hpkp=ab",
       "name: 's:7', type: anytls, server: s, port: '7', username: pw, password: pw, sni: '',"
       "fingerprint: ab, skip-cert-verify: false, udp: true"},
      {"mierus://"
       "u:pw@s?profile=b&port=1-2&protocol=TCP&port=8&protocol=UDP&port=x&protocol=TCP&"
       "multiplexing=m",
       "name: 'b:8/UDP', type: mieru, server: s, transport: UDP, udp: true, username: u, password: "
       "pw,"
       "port: 8, multiplexing: m"},
      {"hysteria://s:9?peer=x&auth=a&upmbps=1&down=2&downmbps=3#n",
       "name: n, type: hysteria, server: s, port: '9', sni: x, obfs: '', auth_str: a, protocol: '',"
       "up: '1', down: '2', skip-cert-verify: false"},
      // "obfs" names the kind of obfuscation, and "obfsParam" holds its key.
      {"hysteria://s:9?obfs=xplus&obfsParam=k#n",
       "name: n, type: hysteria, server: s, port: '9', sni: '', obfs: k, auth_str: '', protocol: "
       "'', up: '', down: '', skip-cert-verify: false"},
      {"hy2://u:p%2Fw@s:10,20-30/?insecure=1&pinSHA256=ab#n",
       "name: n, type: hysteria2, server: s, port: '10', ports: '10,20-30', obfs: '', "
       "obfs-password: '',"
       "sni: '', down: '', up: '', fingerprint: ab, skip-cert-verify: true, password: 'u:p/w'"},
      {"hysteria2+realm://tok@s/my%20realm?auth=a&stun=x&stun=y#n",
       "name: n, type: hysteria2, server: s, port: '443', obfs: '', obfs-password: '', sni: '', "
       "down: '',"
       "up: '', fingerprint: '', skip-cert-verify: false, password: a, realm-opts: {enable: true,"
       "server-url: 'https://s', token: tok, realm-id: my realm, stun-servers: [x, y]}"},
  });
}

TEST(ConverterTest, ConvertsVlessAndVmessWithEachTransport) {
  const std::string vless = "name: n, type: vless, server: s, port: '1', uuid: id, udp: true, ";
  const std::string vmess =
      "name: n, type: vmess, server: s, port: 1.0, uuid: id, udp: true, xudp: true, "
      "skip-cert-verify: false, ";
  const auto json = [](std::string fields) {
    return "vmess://" + Base64Encode(R"({"ps":"n","add":"s","port":1,"id":"id",)" + fields + "} }");
  };
  const std::string extra = QueryEscape(R"({"sessionIDLength":12,"uplinkChunkSize":100.7,"seqKey":5,
      "sessionKey":"old","sessionIDKey":"new","noGRPCHeader":false,"xmux":{"maxConcurrency":"4-8"},
      "downloadSettings":{"address":"d","security":"REALITY","realitySettings":{"shortId":"ab"},
      "tlsSettings":{"alpn":["h2",1],"allowInsecure":false},"xhttpSettings":{"headers":{"A":"b"}}}})");
  ExpectMappings({
      {"vless://id@s:1?security=reality&pbk=k&sid=ab&sni=x&flow=XTLS-rprx-vision&encryption=none#n",
       vless +
           "tls: true, client-fingerprint: chrome, servername: x, xudp: true, network: tcp,"
           "reality-opts: {public-key: k, short-id: ab}, flow: xtls-rprx-vision, encryption: none"},
      {"vless://id@" + Raw("s:1") + "?headerType=http&host=h&method=PUT&packetEncoding=packet#n",
       vless + "packet-addr: true, network: http, http-opts: {path: [/], method: PUT, headers: "
               "{Host: [h]}}"},
      {"vless://id@s:1?type=http&host=h&packetEncoding=none#n",
       vless + "network: h2, h2-opts: {path: /, host: [h]}"},
      // HTTP/2 takes one of its hosts for each connection.
      {"vless://id@s:1?type=h2&host=a.example,,b.example&packetEncoding=none#n",
       vless + "network: h2, h2-opts: {path: /, host: [a.example, b.example]}"},
      {"vless://id@s:1?type=httpupgrade&ed=1&path=/p#n",
       vless + "xudp: true, network: ws, ws-opts: {path: /p, headers: {User-Agent: any, Host: ''},"
               "v2ray-http-upgrade: true, v2ray-http-upgrade-fast-open: true}"},
      {"vless://id@s:1?type=xhttp&mode=auto&extra=" + extra + "#n",
       vless + "xudp: true, network: xhttp, xhttp-opts: {mode: auto, session-length: '12', "
               "session-key: new,"
               "uplink-chunk-size: 100, reuse-settings: {max-concurrency: 4-8}, download-settings: "
               "{server: d,"
               "tls: true, alpn: [h2], reality-opts: {short-id: ab}, headers: {A: b}}}"},
      {"vmess://id@s:1?type=grpc&serviceName=g&encryption=zero#n",
       "name: n, type: vmess, server: s, port: '1', uuid: id, udp: true, xudp: true, network: grpc,"
       "grpc-opts: {grpc-service-name: g}, alterId: 0, cipher: zero"},
      {json(
           R"("net":"ws","path":"/ray?z=1&ed=2048&a=}","host":"h","tls":"tls","alpn":"h2,x","aid":"2")"),
       vmess + "alterId: '2', cipher: auto, tls: true, alpn: [h2, x], network: ws, ws-opts: "
               "{headers: {Host: h},"
               "path: '/ray?a=%7D&z=1', max-early-data: 2048, early-data-header-name: "
               "Sec-WebSocket-Protocol}"},
      {json(R"("net":"ws","path":"/ray?ed=x","alpn":"h2","scy":"none")"),
       vmess + "alterId: 0, cipher: none, tls: false, network: ws, ws-opts: {headers: {}, path: "
               "'/ray?ed=x'}"},
      {json(R"("net":"h2","path":"/p","host":"a.example,b.example")"),
       vmess + "alterId: 0, cipher: auto, tls: false, network: h2, "
               "h2-opts: {path: /p, host: [a.example, b.example]}"},
      // So does the HTTP disguise, from the Host values.
      {json(R"("net":"tcp","type":"http","host":"a.example,b.example")"),
       vmess + "alterId: 0, cipher: auto, tls: false, network: http, http-opts: {headers: "
               "{Host: [a.example, b.example]}, path: [/]}"},
      {json(R"("net":"tcp","type":"http","tls":"tls","alpn":"")"),
       vmess + "alterId: 0, cipher: auto, tls: true, network: http, http-opts: {headers: {}, path: "
               "[/]}"},
      // Here "type" names mKCP's disguise of its datagrams, or XHTTP's mode, and "path" holds
      // mKCP's seed.
      {json(R"("net":"kcp","type":"wechat-video","path":"s")"),
       vmess + "alterId: 0, cipher: auto, tls: false, network: kcp, "
               "mkcp-opts: {header: wechat-video, seed: s}"},
      {json(R"("net":"mkcp","type":"none")"),
       vmess + "alterId: 0, cipher: auto, tls: false, network: mkcp, mkcp-opts: {}"},
      {json(R"("net":"xhttp","type":"packet-up","path":"/x","host":"h")"),
       vmess + "alterId: 0, cipher: auto, tls: false, network: xhttp, "
               "xhttp-opts: {path: /x, host: h, mode: packet-up}"},
      {json(R"("net":"xhttp","type":"none")"),
       vmess + "alterId: 0, cipher: auto, tls: false, network: xhttp, xhttp-opts: {}"},
  });
}

TEST(ConverterTest, ABadLinkCostsOnlyItselfAndNamesNeverRepeat) {
  const std::string body =
      Join({"trojan://p@s:1#A \r", "", " trojan://p@s:1#indented", "trojan://p@s:port#x",
            "http://example.com/", "ss://!@s:1#x", "ssr://!", "gopher://s:1",
            "vmess://e30=", "hy2://p@[::1]:1,2", "mierus://s?port=1", "trojan://p@s:1#A-02",
            "trojan://p@s:1#A", "trojan://p@s:1#A", "trojan://p@s:1#A-01"},
           "\n");
  const std::vector<std::string> expected = {"A", "A-02", "A-01", "A-03", "A-01-01"};
  EXPECT_EQ(Names(body), expected);
  EXPECT_EQ(Names(Base64Encode(body).insert(64, "\r\n") + "\n"), expected);
  EXPECT_EQ(Names(Base64Encode(body, Base64::kRawStandard)), expected);
  EXPECT_EQ(test::ErrorText(ConvertsV2Ray("<html>")),
            "convert v2ray subscribe error: format invalid");
}

TEST(ConverterTest, WarnsOfARejectedLinkWithoutItsSecrets) {
  log::Subscription log;
  EXPECT_FALSE(ConvertsV2Ray("vless://se@cret@s?sni=a@b&pbk=secret#n"));
  EXPECT_EQ(log.events().TryReceive().value().payload,
            "error:the link's port is empty line:vless://s?sni=a@b&pbk=#n");
}

}  // namespace
}  // namespace kestrune::convert
