#include "core/Corvane/component/ca/config.h"
#include "core/Corvane/transport/jls/client.h"
#include "core/Corvane/transport/jls/rate_limit.h"
#include "core/Corvane/transport/jls/server.h"
#include "core/runtime/pipe.h"
#include "core/runtime/socket.h"
#include "core/runtime/task_group.h"
#include "core/wire/http/head_text.h"
#include "core/wire/tls/fingerprint.h"
#include "core/wire/tls/jls_proof.h"
#include "core/wire/tls/server.h"
#include "tests/support/leak_check.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/streams.h"
#include "tests/support/tls/test_authority.h"
#include "tests/support/wait_for.h"

namespace kestrune::jls {
namespace {

using test::ErrorText;
using test::FailedWith;
using test::Must;

class JlsTest : public testing::Test {
 protected:
  ~JlsTest() override {
    tasks_.Close();
    ca::ResetCertificate();
  }

  std::shared_ptr<const ServerConfig> Front() {
    return Must(NewServerConfig(
        "", "localhost:443", {{"bob", "other"}, {"alice", "secret"}}, 0,
        [this](const Context&, std::string_view address) -> Result<StreamPtr> {
          EXPECT_EQ(address, "localhost:443");
          auto [near, far] = Pipe(1 << 16);
          tasks_.Spawn([this, end = far] { site_(end); });
          return near;
        },
        std::nullopt));
  }

  // A client's end of a new connection to the front, behind which is an echo.
  StreamPtr Connect() {
    auto [near, far] = Pipe(1 << 16);
    tasks_.Spawn([this, front = Front(), end = far] {
      const Result<StreamPtr> conn = Server(tasks_.context().WithTimeout(1s), end, *front);
      if (!conn) {
        last_refusal_ = conn.error().text();
        end->Close();
        return;
      }
      users_.push_back(UserFromConn(**conn).value_or("<none>"));
      test::Echo(*conn);
    });
    near->SetDeadline(After(test::kPatience));
    return near;
  }

  Result<StreamPtr> Dial(std::string_view browser, std::string_view password = "secret",
                         StreamPtr conn = nullptr) {
    ClientConfig config = Must(NewClientConfig("localhost", "alice", std::string(password), {}));
    config.client_fingerprint = browser;
    return NewClient(Context().WithTimeout(test::kPatience), conn ? conn : Connect(), config);
  }

  // A real site that answers one HTTP request.
  void ServeSite(const StreamPtr& end) {
    const Result<tls::ConnPtr> conn = tls::Server({}, end, site_config_);
    if (!conn) return;
    const BufferedConnPtr in = NewBufferedConn(*conn);
    const Result<http::RequestHead> request = http::ReadRequestHead(*in);
    if (!request) return;
    site_requests_.push_back(*request);
    (void)(*conn)->Write(AsBytes("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi"));
  }

  const test::LeakCheck leaks_;
  const test::TestAuthority authority_;
  tls::ServerConfig site_config_ = authority_.ServerConfig({"localhost"});
  std::function<void(const StreamPtr&)> site_ = [this](const StreamPtr& end) { ServeSite(end); };
  std::vector<std::string> users_;
  std::vector<http::RequestHead> site_requests_;
  std::string last_refusal_;
  TaskGroup tasks_;
};

TEST_F(JlsTest, ProvedClientsGetTheTunnelAndTheirUserIsKnown) {
  for (const std::string_view browser : {"chrome", "firefox", "safari", "none"}) {
    SCOPED_TRACE(browser);
    const StreamPtr conn = Must(Dial(browser));
    EXPECT_EQ(tls::GetTLSConnectionState(*conn).version, tls::kVersionTls13);
    EXPECT_OK(test::CheckEcho(*conn, 40000));
    conn->Close();
  }
  tasks_.Wait();
  EXPECT_EQ(users_, std::vector<std::string>(4, "alice"));
  EXPECT_TRUE(site_requests_.empty());
}

// A proved client's tunnel, on either end, lets an abort through to the connection beneath, so that
// the peer takes what came for no whole, either way round; one whose writes end still ends in
// order.
TEST_F(JlsTest, PassesAnAbortToTheConnectionBeneath) {
  for (const bool from_client : {false, true}) {
    for (const test::Ending how : {test::Ending::kCloseWrite, test::Ending::kAbort}) {
      SCOPED_TRACE(fmt::format("{} {}", from_client, static_cast<int>(how)));
      const auto [near, far] = test::TcpPair();
      Result<StreamPtr> server = Fail(kErrClosed);
      TaskGroup front;
      front.Spawn([&, far = far, config = Front()] {
        server = Server(Context().WithTimeout(test::kPatience), far, *config);
      });
      const Result<StreamPtr> client = Dial("chrome", "secret", near);
      front.Wait();
      ASSERT_OK(client);
      ASSERT_OK(server);
      EXPECT_OK(test::CheckEndCrosses(**client, **server, from_client, how));
    }
  }
}

TEST_F(JlsTest, AWrongPasswordVisitsTheRealSiteAndFails) {
  Must(ca::AddCertificate(authority_.pem()));
  EXPECT_TRUE(FailedWith(Dial("chrome", "wrong"), kErrAuthenticationFailed));
  tasks_.Wait();
  EXPECT_TRUE(users_.empty());
  EXPECT_EQ(last_refusal_, Error(kErrRelayed).text());
  // It browsed the site as a browser would.
  ASSERT_EQ(site_requests_.size(), 1u);
  EXPECT_EQ(site_requests_[0].host, "localhost");
  EXPECT_TRUE(site_requests_[0].headers.Get("Cookie").starts_with(
      "padding=000000000000000000000000000000"));
  EXPECT_FALSE(site_requests_[0].headers.Get("User-Agent").empty());

  // Our own hello sends no request; an untrusted site fails on its certificate.
  EXPECT_TRUE(FailedWith(Dial("none", "wrong"), kErrAuthenticationFailed));
  ca::ResetCertificate();
  const Result<StreamPtr> untrusted = Dial("chrome", "wrong");
  EXPECT_FALSE(untrusted);
  EXPECT_FALSE(FailedWith(untrusted, kErrAuthenticationFailed));
  tasks_.Wait();
  EXPECT_EQ(site_requests_.size(), 1u);
}

TEST_F(JlsTest, AStrangerGetsTheSiteWithEverythingItSent) {
  site_ = test::Echo;
  for (const std::string_view probe :
       {"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", "\x16\x03\x01\x00\x05hello", "\x16\x03"}) {
    const StreamPtr end = Connect();
    ASSERT_OK(end->Write(AsBytes(probe)));
    EXPECT_EQ(Must(test::ReadText(*end, probe.size())), probe);
    if (probe.size() > 2) {
      EXPECT_OK(test::CheckEcho(*end, 5000));
    }
  }
  // A well-formed hello of nobody we know, cut at every few bytes.
  Bytes hello =
      tls::Padded(tls::ShapeHello(*tls::FindFingerprint("chrome"), "localhost")).Marshal();
  ASSERT_OK(tls::jls::SealMessage({"alice", "wrong"}, hello, tls::MessageType::kClientHello));
  Bytes record = {0x16, 0x03, 0x01, uint8_t(hello.size() >> 8), uint8_t(hello.size())};
  Append(record, hello);
  for (size_t cut = 1; cut < record.size(); cut += 97) {
    const StreamPtr end = Connect();
    ASSERT_OK(end->Write(ByteView(record).first(cut)));
    ASSERT_OK(end->CloseWrite());
    EXPECT_EQ(Must(ReadAll(*end, 1 << 16)), Bytes(record.begin(), record.begin() + cut));
  }
  tasks_.Wait();
  EXPECT_TRUE(users_.empty());
}

TEST_F(JlsTest, AlpnOptionShapesTheBrowsersHello) {
  const auto hello_for = [](std::optional<std::vector<std::string>> alpn) {
    ClientConfig config = Must(NewClientConfig("localhost", "alice", "secret", std::move(alpn)));
    config.client_fingerprint = "chrome";
    const auto stream = std::make_shared<test::ScriptedStream>();
    EXPECT_FALSE(NewClient({}, stream, config));
    return Must(tls::FindClientHello(stream->written())).value();
  };
  const tls::ClientHello browser = hello_for(std::nullopt);
  EXPECT_EQ(browser.Alpn(), (std::vector<std::string>{"h2", "http/1.1"}));
  EXPECT_TRUE(browser.extensions.Has(tls::extension::kAlps));

  const tls::ClientHello none = hello_for(std::vector<std::string>{});
  EXPECT_FALSE(none.extensions.Has(tls::extension::kAlpn));
  EXPECT_FALSE(none.extensions.Has(tls::extension::kAlps));

  const tls::ClientHello http1 = hello_for(std::vector<std::string>{"http/1.1"});
  EXPECT_EQ(http1.Alpn(), std::vector<std::string>{"http/1.1"});
  EXPECT_FALSE(http1.extensions.Has(tls::extension::kAlps));
  // The random is a proof, and a fresh one each time.
  EXPECT_TRUE(tls::jls::ProvesMessage({"alice", "secret"}, http1.Marshal(),
                                      tls::MessageType::kClientHello));
  EXPECT_NE(http1.random, browser.random);
}

TEST(JlsConfigTest, RefusesIncompleteSettingsInOrder) {
  const DialFunc dial = [](const Context&, std::string_view) -> Result<StreamPtr> {
    return Fail("unused");
  };
  EXPECT_EQ(ErrorText(NewClientConfig("", "", "p", {})), "jls: server name is required");
  EXPECT_EQ(ErrorText(NewClientConfig("s", "", "p", {})), "jls: username is required");
  EXPECT_EQ(ErrorText(NewClientConfig("s", "u", "", {})), "jls: password is required");

  const std::vector<User> users = {{"u", "p"}};
  EXPECT_EQ(ErrorText(NewServerConfig("", "", users, 0, dial, {})), "jls: dest is required");
  EXPECT_TRUE(ErrorText(NewServerConfig("", "example.com", users, 0, dial, {}))
                  .starts_with("jls: invalid dest address: "));
  EXPECT_EQ(ErrorText(NewServerConfig("", "a:1", {}, 0, dial, {})),
            "jls: at least one user is required");
  EXPECT_EQ(ErrorText(NewServerConfig("", "a:1", {{"u", "p"}, {"", "p"}}, 0, dial, {})),
            "jls: username is required");
  EXPECT_EQ(ErrorText(NewServerConfig("", "a:1", {{"u", ""}}, 0, dial, {})),
            "jls: password is required");
  EXPECT_EQ(ErrorText(NewServerConfig("", "a:1", users, 0, nullptr, {})),
            "jls: dial context is required");

  const auto config = Must(NewServerConfig("", "site.example.com:443", users, 0, dial, {}));
  EXPECT_EQ(config->server_name, "site.example.com");
  EXPECT_EQ(config->tls.alpn, (std::vector<std::string>{"h2", "http/1.1"}));
  EXPECT_EQ(config->tls.min_version, tls::kVersionTls13);
}

TEST(JlsRateLimitTest, PacesEachDirection) {
  EXPECT_EQ(BurstFor(8000), 10u);
  EXPECT_EQ(BurstFor(799), 1u);
  EXPECT_EQ(BurstFor(1'000'000'000), 65536u);

  auto [near, far] = Pipe(1 << 16);
  const StreamPtr limited = NewRateLimitedConn(near, 80'000);  // 10 kB/s
  EXPECT_EQ(NewRateLimitedConn(far, 0), far);
  const TimePoint start = Now();
  ASSERT_OK(limited->Write(Bytes(1000)));
  EXPECT_GE(Now() - start, 80ms);
  limited->Close();
}

TEST(JlsRateLimitTest, DropsDatagramsBeyondTheRateEitherWay) {
  const PacketStreamPtr a = Must(ListenUdp(test::Loopback()));
  const PacketStreamPtr b = Must(ListenUdp(test::Loopback()));
  EXPECT_EQ(NewRateLimitedPackets(a, 0), a);
  // 10 kB/s: a datagram of 1000 bytes takes 100 ms, so only the first of a burst goes.
  const PacketStreamPtr limited = NewRateLimitedPackets(a, 80'000);
  for (int i = 0; i < 5; ++i) ASSERT_OK(limited->WriteTo(Bytes(1000, 'w'), b->LocalAddr()));
  for (int i = 0; i < 5; ++i) ASSERT_OK(b->WriteTo(Bytes(1000, 'r'), a->LocalAddr()));
  b->SetReadDeadline(After(300ms));
  EXPECT_OK(b->ReadPacket());
  EXPECT_TRUE(test::FailedWith(b->ReadPacket(), kErrTimeout));
  limited->SetReadDeadline(After(300ms));
  EXPECT_OK(limited->ReadPacket());
  EXPECT_TRUE(test::FailedWith(limited->ReadPacket(), kErrTimeout));
  a->Close();
  b->Close();
}

}  // namespace
}  // namespace kestrune::jls
