// Our QUIC client against Debian's gtlsserver.
#include <gtest/gtest.h>

#include "base/text.h"
#include "core/runtime/socket.h"
#include "core/wire/quic/endpoint.h"
#include "core/wire/quic/handles.h"
#include "core/wire/tls/fingerprint.h"
#include "core/wire/tls/hello.h"
#include "core/wire/tls/session_cache.h"
#include "platform/files.h"
#include "platform/random.h"
#include "tests/interop/quic/h3_fetch.h"
#include "tests/support/process.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/tls/test_authority.h"
#include "tests/support/wait_for.h"

namespace kestrune::test {
namespace {

// Holds what the tests share: a folder with the certificate, its key and a random file to serve,
// the gtlsserver process, and a dial that trusts the test's authority.
class QuicClientInteropTest : public testing::Test {
 protected:
  void SetUp() override {
    files_.Write("cert.pem", leaf_.certificate);
    files_.Write("key.pem", leaf_.private_key);
    // One MiB, enough to need many packets. Random bytes make a lost, repeated or misplaced piece
    // show up in the comparison.
    body_ = platform::RandomBytes(1 << 20);
    files_.Write("htdocs/file", std::string(AsText(body_)));
  }

  // The options go before the four positional arguments, which gtlsserver wants in this order:
  // address, port, key, certificate. Call this before Dial, which takes the port from here.
  void StartServer(const std::vector<std::string>& options = {}) {
    port_ = FreePort();
    std::vector<std::string> command = {"gtlsserver", "-q", "-d", (files_ / "htdocs").string()};
    command.insert(command.end(), options.begin(), options.end());
    for (const std::string& argument :
         {std::string("127.0.0.1"), std::to_string(port_), (files_ / "key.pem").string(),
          (files_ / "cert.pem").string()}) {
      command.push_back(argument);
    }
    server_.emplace(command);
    // Else the first Initial is lost, and the handshake waits a whole probe time.
    if (!WaitForUdpPort(port_)) throw std::runtime_error("gtlsserver: " + server_->Errors());
  }

  // Dials from a fresh loopback socket and gives up after ten seconds. Without a fingerprint our
  // own hello is sent. With early set, the connection may come back before the handshake has
  // ended, so a caller that needs the final state must wait for it.
  Result<quic::ConnectionPtr> Dial(const quic::Config& config, const char* fingerprint = nullptr,
                                   bool early = false) {
    auto packets = TRY(ListenUdp(Loopback()));
    tls::ClientConfig tls = authority_.ClientConfig("localhost");
    tls.alpn = {"h3"};
    if (fingerprint != nullptr) {
      tls.fingerprint = tls::FindFingerprint(fingerprint);
      // An unknown name fails the dial, so that a misspelt row can't pass with our default hello.
      if (tls.fingerprint == nullptr) return Fail("no fingerprint {}", fingerprint);
      // A browser's own list would offer h2 first, which a QUIC server has no use for.
      tls.hello_edits.push_back([](tls::ClientHello& hello) {
        hello.extensions.Set(tls::extension::kAlpn, tls::EncodeAlpn({"h3"}));
      });
    }
    return quic::Dial(Context().WithTimeout(std::chrono::seconds(10)), packets, Loopback(port_),
                      tls, config, early);
  }

  const TempDir files_;
  const TestAuthority authority_;
  // Issued by authority_, which must therefore be declared before it.
  const TestCertificate leaf_ = authority_.Issue({"localhost"});
  Bytes body_;
  uint16_t port_ = 0;
  // Empty until StartServer. As the last member it is destroyed first, before the folder that the
  // server reads from.
  std::optional<Process> server_;
};

struct ServerRow {
  const char* name;
  // Flags for gtlsserver: -V makes it validate the client's address with a Retry, and -t and -r
  // give the share of packets it drops when sending and receiving, so 0.05 loses about one in
  // twenty each way.
  std::vector<std::string> options;
  // In order of preference: the first is the one that the first attempt uses, and a later one is
  // taken if the server turns that down.
  std::vector<uint32_t> versions;
  uint32_t expected_version;
  // Makes our side ask for new keys; the server's options stay as they are.
  bool update_keys = false;
  // The browser whose hello to send.
  const char* fingerprint = nullptr;
};

class QuicClientRowTest : public QuicClientInteropTest,
                          public testing::WithParamInterface<ServerRow> {};

INSTANTIATE_TEST_SUITE_P(
    Servers, QuicClientRowTest,
    testing::Values(
        ServerRow{"V1", {}, {quic::kVersion1}, quic::kVersion1},
        // This peer has no version 2: it asks for another attempt, which takes version 1.
        ServerRow{"NegotiatedToV1", {}, {quic::kVersion2, quic::kVersion1}, quic::kVersion1},
        ServerRow{"Retry", {"-V"}, {quic::kVersion1}, quic::kVersion1},
        ServerRow{
            "RetryAfterNegotiation", {"-V"}, {quic::kVersion2, quic::kVersion1}, quic::kVersion1},
        ServerRow{"KeyUpdate", {}, {quic::kVersion1}, quic::kVersion1, true},
        ServerRow{"Loss", {"-t", "0.05", "-r", "0.05"}, {quic::kVersion1}, quic::kVersion1},
        ServerRow{"ChromeHello", {}, {quic::kVersion1}, quic::kVersion1, false, "chrome"},
        ServerRow{"FirefoxHello", {}, {quic::kVersion1}, quic::kVersion1, false, "firefox"},
        ServerRow{"ChaCha",
                  {"--ciphers=NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+CHACHA20-POLY1305"},
                  {quic::kVersion1},
                  quic::kVersion1}),
    [](const auto& info) { return info.param.name; });

TEST_P(QuicClientRowTest, DownloadsAMegabyte) {
  const ServerRow& row = GetParam();
  StartServer(row.options);
  quic::Config config;
  config.versions = row.versions;
  const quic::ConnectionPtr connection = Must(Dial(config, row.fingerprint));
  EXPECT_EQ(connection->State().tls.alpn, "h3");
  EXPECT_EQ(connection->State().version, row.expected_version);
  // The cast checks nothing at run time: it relies on Dial giving a ConnectionHandle. The
  // reference is good for as long as the connection is held.
  quic::Core& core = static_cast<quic::ConnectionHandle&>(*connection).core();
  // Asked for before the fetch, so that the download has to live through the change of keys.
  if (row.update_keys) core.RequestKeyUpdate();
  const Bytes body = Must(FetchOverH3(*connection, "localhost", "/file"));
  // The sizes are compared first because the comparison of the bytes says no more than yes or no,
  // while this one shows how much arrived.
  EXPECT_EQ(body.size(), body_.size());
  EXPECT_TRUE(body == body_);
  if (row.update_keys) {
    EXPECT_GE(core.key_updates(), 1u);
  }
  const quic::Stats stats = connection->GetStats();
  // A low bar: a megabyte at about 1,200 bytes a packet is some 870 packets to acknowledge, on top
  // of the handshake.
  EXPECT_GT(stats.packets_sent, 10u);
  EXPECT_GT(stats.smoothed_rtt, Duration::zero());
  connection->CloseWithError(0, "");
}

TEST_F(QuicClientInteropTest, ResumesAndSendsItsRequestIn0Rtt) {
  StartServer();
  quic::Config config;
  // Both dials must use this one cache: the first leaves its ticket there, and without it the
  // second would make a full handshake.
  config.session_cache = tls::NewSessionCache();
  {
    // Dialled with early set as well, but the cache is still empty, so there is nothing to resume.
    const quic::ConnectionPtr first = Must(Dial(config, nullptr, true));
    EXPECT_FALSE(first->State().tls.resumed);
    // The ticket comes after the handshake; a whole download leaves time for it.
    EXPECT_EQ(Must(FetchOverH3(*first, "localhost", "/file")).size(), body_.size());
    first->CloseWithError(0, "");
  }
  // Whether the handshake is still going when the dial returns is the server's pace; that the
  // request went before it ended is what `used_0rtt` says.
  const quic::ConnectionPtr second = Must(Dial(config, nullptr, true));
  const Bytes body = Must(FetchOverH3(*second, "localhost", "/file"));
  EXPECT_TRUE(body == body_);
  // The body can be complete before this is settled, so the state is read after the handshake is
  // known to have ended.
  ASSERT_OK(second->WaitHandshake(Context().WithTimeout(std::chrono::seconds(5))));
  EXPECT_TRUE(second->State().tls.resumed);
  EXPECT_TRUE(second->State().used_0rtt);
  second->CloseWithError(0, "");
}

TEST_F(QuicClientInteropTest, FailsWhenTheServerHasNoneOfOurVersions) {
  StartServer();
  quic::Config config;
  // With version 1 left out, nothing in the server's offer matches. The dial has to end with this
  // very error, not with the timeout that a swallowed answer would give.
  config.versions = {quic::kVersion2};
  const auto dialled = Dial(config);
  EXPECT_TRUE(FailedWith(dialled, quic::kErrNoCompatibleVersion)) << ErrorText(dialled);
}

}  // namespace
}  // namespace kestrune::test
