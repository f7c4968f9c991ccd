// What subscription services send, taken by the providers of the real core.
#include "base/encoding.h"
#include "base/text.h"
#include "tests/support/core/core_process.h"
#include "tests/support/http/http_server.h"
#include "tests/support/result_matchers.h"
#include "tests/support/streams.h"

namespace kestrune::test {
namespace {

using testing::ElementsAre;
using testing::IsSupersetOf;

std::vector<std::string> ProxyNames(RunningCore& core) {
  EXPECT_TRUE(core.WaitForProvider("list"));
  std::vector<std::string> names;
  const Value all = core.Call("getProxies");
  for (const Value& name : all["proxies"]["group"]["all"].AsList())
    names.push_back(name.AsString());
  return names;
}

TEST(ProviderLists, TakesLinksOfEverySchemeAndAppliesItsOverrides) {
  const EchoServer target;
  const uint16_t port = FreePort();
  const std::string vmess =
      R"({"ps":"vmess","add":"192.0.2.1","port":1,"id":"u","aid":"0","net":"ws","tls":"tls"})";
  const HttpServer service(Base64Encode(Join(
      std::vector<std::string>{
          "ss://" + Base64Encode("aes-128-gcm:stale") + "@127.0.0.1:1#ss",
          "ss://no-such-cipher:p@192.0.2.1:1#bad", "vless://u@192.0.2.1#bad",
          "trojan://%zz@192.0.2.1:1#bad",
          "ssr://" + Base64Encode("192.0.2.1:1:origin:aes-128-cfb:plain:cA/?remarks=c3Ny"),
          "tuic://u:p@192.0.2.1:1#tuic", "https://u:p@192.0.2.1:1#http",
          "socks5://192.0.2.1:1#socks", "trojan://p@192.0.2.1:1?type=grpc&serviceName=g#trojan",
          "anytls://p@192.0.2.1:1#anytls", "mierus://u:p@192.0.2.1?port=1&protocol=TCP#mieru",
          "hysteria://192.0.2.1:1?up=1&down=1#hysteria", "hy2://p@192.0.2.1:1,2-3#hy2",
          "vless://u@192.0.2.1:1?type=httpupgrade&security=tls#vless",
          "vmess://" + Base64Encode(vmess)},
      "\n")));
  RunningCore core(fmt::format(R"(
      listeners:
        - {{name: in, type: shadowsocks, listen: 127.0.0.1, port: {0}, cipher: aes-128-gcm,
           password: fresh, proxy: DIRECT}}
      proxy-providers:
        list:
          type: http
          url: '{1}'
          proxy: DIRECT
          override:
            additional-prefix: 'my '
            override-expr: ['(select(.type == "ss") | .) *= {{"port": {0}, "password": "fresh"}}']
      proxy-groups: [{{name: group, type: select, use: [list]}}]
      rules: ['MATCH,group'])",
                               port, service.Url()));

  const std::vector<std::string> names = ProxyNames(core);
  EXPECT_THAT(names, IsSupersetOf({"my ss", "my http", "my socks", "my trojan", "my vless",
                                   "my vmess", "my anytls"}));
  EXPECT_THAT(names, testing::Each(testing::Not(testing::HasSubstr("bad"))));
  EXPECT_OK(CheckEcho(*Must(core.Connect(target.addr())), 10'000));
}

TEST(ProviderLists, TakesAFileThatTheAgeProgramEncrypted) {
  const std::string keys = Must(RunProgram({"age-keygen"}));
  const std::string recipient(Trim(Must(RunProgram({"age-keygen", "-y"}, {.input = keys}))));
  const std::string encrypted =
      Must(RunProgram({"age", "-a", "-r", recipient},
                      {.input = "proxies: [{name: a 1, type: socks5, server: s, port: 1}]"}));
  RunningCore core(fmt::format(R"(
      proxy-providers:
        list: {{type: file, path: list.age, age-secret-key: {},
               override: {{proxy-name: [{{pattern: ' (\d)', target: '-0$1'}}]}}}}
      proxy-groups: [{{name: group, type: select, use: [list]}}])",
                               Quote(keys)),
                   {{"list.age", encrypted}});
  EXPECT_THAT(ProxyNames(core), ElementsAre("a-01"));
}

// TUIC links beside older ones: the core builds them, and a delay test through each reaches the
// core's own TUIC listener, which serves both versions.
TEST(ProviderLists, TakesTuicLinksAndTestsTheirDelay) {
  const HttpServer web("ok");
  const uint16_t tuic = FreePort();
  const uint16_t ss = FreePort();
  const std::string uuid = "3b1e5f4c-8d21-4f6a-9c3e-7a2b8d9e0f11";
  const HttpServer service(Base64Encode(Join(
      std::vector<std::string>{
          fmt::format("tuic://{}:secret@127.0.0.1:{}?congestion_control=bbr&alpn=h3#v5", uuid,
                      tuic),
          fmt::format("tuic://{}:secret@127.0.0.1:{}?udp_relay_mode=quic#v5 streams", uuid, tuic),
          fmt::format("tuic://sesame@127.0.0.1:{}#v4", tuic),
          fmt::format("ss://{}@127.0.0.1:{}#ss", Base64Encode("aes-128-gcm:p"), ss)},
      "\n")));
  RunningCore core(fmt::format(R"(
      listeners:
        - {{name: tuic, type: tuic, listen: 127.0.0.1, port: {0}, proxy: DIRECT,
           certificate: '', private-key: '', token: [sesame], users: {{{2}: secret}}}}
        - {{name: ss, type: shadowsocks, listen: 127.0.0.1, port: {1}, cipher: aes-128-gcm,
           password: p, proxy: DIRECT}}
      proxy-providers:
        list:
          type: http
          url: '{3}'
          proxy: DIRECT
          override:
            override-expr: ['(select(.type == "tuic") | .) *= {{"skip-cert-verify": true}}']
      proxy-groups: [{{name: group, type: select, use: [list]}}]
      rules: ['MATCH,group'])",
                               tuic, ss, uuid, service.Url()));
  EXPECT_THAT(ProxyNames(core), ElementsAre("v5", "v5 streams", "v4", "ss"));
  for (const char* name : {"v5", "v5 streams", "v4", "ss"}) {
    const Value delay =
        core.Call("asyncTestDelay",
                  ValueMap{{"proxy-name", name}, {"test-url", web.Url()}, {"timeout", 5000}});
    EXPECT_GT(delay["value"].AsInt(), 0) << name;
  }
}

}  // namespace
}  // namespace kestrune::test
