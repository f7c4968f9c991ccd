// VLESS with REALITY and Vision between two cores, with curl as the user and as a stranger.
#include "base/encoding.h"
#include "base/text.h"
#include "core/wire/crypto/curve25519.h"
#include "tests/support/core/core_process.h"
#include "tests/support/http/http_server.h"
#include "tests/support/result_matchers.h"
#include "tests/support/streams.h"
#include "tests/support/tls/test_authority.h"

namespace kestrune::test {
namespace {

class RealityBetweenCores : public testing::Test {
 protected:
  // Takes a private key and publishes its public half, so a key other than key_ gives a client
  // that expects a different server.
  std::string ClientYaml(ByteView servers_key) const {
    return fmt::format(R"(
        proxies:
          - {{name: exit, type: vless, server: 127.0.0.1, port: {}, uuid: u, flow: xtls-rprx-vision,
             tls: true, skip-cert-verify: true, servername: localhost, client-fingerprint: chrome,
             reality-opts: {{public-key: '{}', short-id: ab, support-x25519mlkem768: true}}}}
        rules: ['MATCH,exit'])",
                       port_, Base64Encode(crypto::X25519PublicKey(servers_key), Base64::kRawUrl));
  }

  // The empty --noproxy clears the bypass list, so that localhost too goes through the proxy. An
  // empty proxy makes curl connect directly, whatever the environment says.
  Result<std::string> Fetch(uint16_t port, const std::string& proxy = "") const {
    return RunProgram({"curl", "-sS", "-4", "--cacert", files_.Write("ca.pem", authority_.pem()),
                       "--noproxy", "", "-x", proxy, fmt::format("https://localhost:{}/", port)});
  }

  // Declaration order matters from here on: target_ serves download_, both sites need authority_,
  // and server_ is configured from site_, key_ and port_, so it comes last.
  const TempDir files_;
  const TestAuthority authority_;
  const std::string download_{AsText(PatternBytes(8 << 20))};
  const HttpServer target_{
      [this](http::Exchange& exchange) { (void)exchange.Respond({}, download_); },
      authority_.ServerConfig()};
  const HttpServer site_{
      [](http::Exchange& exchange) { (void)exchange.Respond({}, "the real site"); },
      authority_.ServerConfig()};
  const Bytes key_ = PatternBytes(32);
  const uint16_t port_ = FreePort();
  const RunningCore server_{fmt::format(R"(
      listeners:
        - {{name: in, type: vless, listen: 127.0.0.1, port: {}, users: [{{uuid: u, flow: xtls-rprx-vision}}],
           reality-config: {{dest: '{}', private-key: '{}', short-id: [ab], server-names: [localhost]}}}}
      hosts: {{localhost: 127.0.0.1}}
      rules: ['MATCH,DIRECT'])",
                                        port_, site_.addr(), Base64Encode(key_, Base64::kRawUrl))};
};

TEST_F(RealityBetweenCores, CarriesAnHttpsDownloadAndGoesDirect) {
  const RunningCore client(ClientYaml(key_));
  // Compared inside EXPECT_TRUE, so that a mismatch does not print two strings of 8 MiB.
  EXPECT_TRUE(Must(Fetch(target_.port(), client.ProxyUrl())) == download_);
  for (const RunningCore* core : {&client, &server_}) {
    EXPECT_TRUE(core->WaitForLog("XTLS Vision direct write start"));
    EXPECT_TRUE(core->WaitForLog("XTLS Vision direct read start"));
  }
  // Requests are counted, not connections, since REALITY may itself contact the destination for
  // its handshake.
  EXPECT_EQ(site_.requests(), 0);
}

TEST_F(RealityBetweenCores, AStrangerGetsTheRealSiteAndAWrongKeyGetsNothing) {
  // Without a proxy curl speaks plain TLS to the REALITY port. It checks the certificate against
  // the test authority, so the answer has to come through from site_.
  EXPECT_EQ(Must(Fetch(port_)), "the real site");

  // The client's YAML skips certificate verification, so it is the REALITY check that has to stop
  // this connection.
  const RunningCore client(ClientYaml(PatternBytes(32, 2)));
  EXPECT_FALSE(Fetch(target_.port(), client.ProxyUrl()));
  EXPECT_TRUE(client.WaitForLog("REALITY authentication failed"));
  EXPECT_FALSE(Contains(client.Log(), "XTLS Vision write"));
  // Neither core may have reached the target, not even with a bare connection.
  EXPECT_EQ(target_.connections(), 0);
}

}  // namespace
}  // namespace kestrune::test
