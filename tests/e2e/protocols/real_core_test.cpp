#include "base/encoding.h"
#include "core/wire/crypto/curve25519.h"
#include "core/wire/tls/server.h"
#include "tests/support/core/api_client.h"
#include "tests/support/core/core_process.h"
#include "tests/support/protocols/rig.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/streams.h"

namespace kestrune::test {
namespace {

TEST(RealCore, ServesItsGeneralSectionsLinks) {
  const EchoServer tcp;
  const UdpEchoServer udp;
  const uint16_t ss = FreePort();
  const uint16_t vmess = FreePort();
  const RunningCore core(fmt::format(R"(
      ss-config: ss://aes-256-gcm:secret@127.0.0.1:{}
      vmess-config: vmess://alice:secret@127.0.0.1:{}
      rules: ['IN-NAME,DEFAULT-SHADOWSOCKS,DIRECT', 'IN-USER,alice,DIRECT', 'MATCH,REJECT'])",
                                     ss, vmess));
  for (const ProxyPtr& proxy :
       {Must(NewProxy(ss, "type: ss, cipher: aes-256-gcm, password: secret")),
        Must(NewProxy(vmess, "type: vmess, uuid: secret, alterId: 1, cipher: auto"))}) {
    EXPECT_OK(CheckTcp(*proxy, tcp.addr()));
    EXPECT_OK(CheckUdp(*proxy, udp.addr()));
  }
}

TEST(RealCore, ServesTheGeneralSectionsTuicServer) {
  const EchoServer tcp;
  const UdpEchoServer udp;
  const uint16_t port = FreePort();
  const RunningCore core(fmt::format(R"(
      tuic-server:
        enable: true
        listen: 127.0.0.1:{}
        certificate: ''
        private-key: ''
        token: [sesame]
        users: {{3b1e5f4c-8d21-4f6a-9c3e-7a2b8d9e0f11: secret}}
      rules: ['IN-NAME,DEFAULT-TUIC,DIRECT', 'MATCH,REJECT'])",
                                     port));
  for (const std::string_view keys :
       {"uuid: 3b1e5f4c-8d21-4f6a-9c3e-7a2b8d9e0f11, password: secret", "token: sesame"}) {
    const ProxyPtr proxy =
        Must(NewProxy(port, fmt::format("type: tuic, skip-cert-verify: true, {}", keys)));
    EXPECT_OK(CheckTcp(*proxy, tcp.addr()));
    EXPECT_OK(CheckUdp(*proxy, udp.addr(), 1000));
  }
}

// A configuration put in place gives the servers of the general section that run the logins that it
// names, which hold also after the app has changed another setting.
TEST(RealCore, TheGeneralSectionsServersTakeTheLoginsOfAReplacedConfiguration) {
  const EchoServer tcp;
  const ApiClient api;
  const uint16_t ports[] = {FreePort(), FreePort(), FreePort()};
  const auto with = [&](std::string_view password) {
    return api.Settings() + fmt::format(R"(
ss-config: ss://aes-256-gcm:{0}@127.0.0.1:{1}
vmess-config: vmess://alice:{0}@127.0.0.1:{2}
tuic-server: {{enable: true, listen: 127.0.0.1:{3}, certificate: '', private-key: '',
              users: {{3b1e5f4c-8d21-4f6a-9c3e-7a2b8d9e0f11: {0}}}}}
rules: ['MATCH,DIRECT'])",
                                        password, ports[0], ports[1], ports[2]);
  };
  const auto clients = [&](std::string_view password) {
    return std::vector<ProxyPtr>{
        Must(NewProxy(ports[0],
                      fmt::format("type: ss, cipher: aes-256-gcm, password: {}", password))),
        Must(NewProxy(ports[1],
                      fmt::format("type: vmess, uuid: {}, alterId: 1, cipher: auto", password))),
        Must(NewProxy(ports[2], fmt::format("type: tuic, skip-cert-verify: true, uuid: "
                                            "3b1e5f4c-8d21-4f6a-9c3e-7a2b8d9e0f11, password: {}",
                                            password)))};
  };
  RunningCore core(with("old"));
  for (const ProxyPtr& proxy : clients("old")) ASSERT_OK(CheckTcp(*proxy, tcp.addr(), 100));
  ASSERT_THAT(api.Ask("PUT /configs", ToJson(ValueMap{{"payload", with("new")}})),
              testing::StartsWith("204"));
  for (const bool updated : {false, true}) {
    if (updated) core.Call("updateConfig", ValueMap{{"mode", "global"}});
    const std::vector<ProxyPtr> old_logins = clients("old");
    const std::vector<ProxyPtr> new_logins = clients("new");
    for (size_t i = 0; i < old_logins.size(); ++i) {
      EXPECT_FALSE(CheckTcp(*old_logins[i], tcp.addr(), 100)) << ports[i] << " " << updated;
      EXPECT_OK(CheckTcp(*new_logins[i], tcp.addr(), 100)) << ports[i] << " " << updated;
    }
  }
}

// The mixed port, VLESS with Vision and REALITY through multiplexed Shadowsocks, and a target that
// speaks first.
TEST(RealCore, ChainsProtocolsAndLetsTheTargetSpeakFirst) {
  const TcpServer target([](const StreamPtr& conn) {
    if (conn->Write(AsBytes("hello"))) Echo(conn);
  });
  const TcpServer site([config = TestAuthority().ServerConfig({"example.com"})](StreamPtr conn) {
    if (const auto secured = tls::Server({}, conn, config)) Echo(*secured);
  });
  const Bytes key = PatternBytes(32);
  const RunningCore core(fmt::format(R"(
      listeners:
        - {{name: hop, type: shadowsocks, listen: 127.0.0.1, port: {0}, proxy: DIRECT,
           cipher: chacha20-ietf-poly1305, password: p}}
        - {{name: exit, type: vless, listen: 127.0.0.1, port: {1}, proxy: last-leg,
           users: [{{uuid: u, flow: xtls-rprx-vision}}],
           reality-config: {{dest: '{2}', proxy: DIRECT, private-key: '{3}', short-id: [ab],
                            server-names: [example.com]}}}}
      proxies:
        - {{name: last-leg, type: direct}}  # DIRECT itself would see a loop
        - {{name: hop, type: ss, server: 127.0.0.1, port: {0}, cipher: chacha20-ietf-poly1305,
           password: p, smux: {{enabled: true}}}}
        - {{name: exit, type: vless, server: 127.0.0.1, port: {1}, dialer-proxy: hop, uuid: u,
           flow: xtls-rprx-vision, tls: true, servername: example.com, client-fingerprint: chrome,
           reality-opts: {{public-key: '{4}', short-id: ab}}}}
      rules: ['MATCH,exit'])",
                                     FreePort(), FreePort(), site.addr(),
                                     Base64Encode(key, Base64::kRawUrl),
                                     Base64Encode(crypto::X25519PublicKey(key), Base64::kRawUrl)));
  const StreamPtr conn = Must(core.Connect(target.addr()));
  conn->SetDeadline(After(kPatience));
  EXPECT_EQ(Must(ReadText(*conn, 5)), "hello");
  EXPECT_OK(CheckEcho(*conn, 4 << 20));
}

}  // namespace
}  // namespace kestrune::test
