#include <gtest/gtest.h>

#include "base/encoding.h"
#include "core/Corvane/transport/mekya/client.h"
#include "core/Corvane/transport/mekya/server.h"
#include "core/Corvane/transport/mkcp/dial.h"
#include "core/runtime/accept_loop.h"
#include "core/runtime/pipe.h"
#include "core/runtime/socket.h"
#include "core/runtime/sync.h"
#include "core/runtime/task_group.h"
#include "core/wire/http/head_text.h"
#include "core/wire/tls/client.h"
#include "tests/support/framing/decoder_check.h"
#include "tests/support/http/http_server.h"
#include "tests/support/result_matchers.h"
#include "tests/support/streams.h"
#include "tests/support/tls/test_authority.h"
#include "tests/support/wait_for.h"

namespace kestrune::mekya {
namespace {

using namespace test;

void Echo(StreamPtr conn) {
  uint8_t buffer[16 << 10];
  for (;;) {
    const Result<size_t> got = conn->Read(buffer);
    if (!got || !conn->Write(ByteView(buffer, *got))) return;
  }
}

// Dials `addr` with TLS, trusting `authority` and offering `alpn`. The dialer holds what it needs,
// so that a client's requests may still dial while it closes, after the server has gone.
DialTls TlsDialer(const AddrPort& addr, const TestAuthority& authority,
                  std::vector<std::string> alpn) {
  tls::ClientConfig tls = authority.ClientConfig();
  tls.alpn = std::move(alpn);
  return [addr, tls](const Context& ctx) -> Result<StreamPtr> {
    StreamPtr conn = TRY(ConnectTcp(ctx, addr));
    return StreamPtr(TRY(tls::Client(ctx, conn, tls)));
  };
}

// A mekya server over HTTPS on loopback whose mKCP conversations echo.
class EchoServer {
 public:
  EchoServer(const Config& config, std::vector<std::string> alpn)
      : server_(std::make_shared<Server>(config)),
        kcp_(Must(mkcp::Listener::Listen(server_->packets(), config.kcp))),
        http_([server = server_](http::Exchange& exchange) { server->Serve(exchange); },
              [&] {
                tls::ServerConfig tls = authority_.ServerConfig();
                tls.alpn = std::move(alpn);
                return tls;
              }()) {
    (void)tasks_.Spawn([kcp = kcp_] {
      while (Result<StreamPtr> conn = kcp->Accept()) {
        if (!Spawn([conn = *conn] { Echo(conn); })) break;
      }
    });
  }
  ~EchoServer() {
    kcp_->Close();
    server_->Close();
    tasks_.Close();
  }

  std::string url() const { return fmt::format("https://localhost:{}/up", http_.port()); }
  DialTls Dial() const { return DialTrusting(authority_); }
  // For a client that trusts `authority`, and not the server's unless it is that one.
  DialTls DialTrusting(const TestAuthority& authority) const {
    return TlsDialer(http_.addr(), authority, {"h2", "http/1.1"});
  }
  const Server& server() const { return *server_; }

 private:
  TestAuthority authority_;
  std::shared_ptr<Server> server_;
  mkcp::ListenerPtr kcp_;
  HttpServer http_;
  TaskGroup tasks_;
};

TEST(Mekya, CarriesConversationsOverEitherVersion) {
  for (const std::vector<std::string>& alpn :
       {std::vector<std::string>{"h2", "http/1.1"}, std::vector<std::string>{"http/1.1"}}) {
    SCOPED_TRACE(alpn.front());
    Config config;
    config.polling_interval_initial = 20;
    config.max_write_delay = 2;
    config.max_request_size = 16 << 10;
    config.h2_pool_size = 2;
    const EchoServer server(config, alpn);
    config.url = server.url();
    const auto client = Must(Client::New(config, server.Dial()));
    for (int round = 0; round < 2; ++round) {
      const StreamPtr conn = Must(client->Dial({}));
      ASSERT_OK(CheckEcho(*conn, 1 << 20));
      conn->Close();
    }
    client->Close();
    EXPECT_FALSE(client->Dial({}));
  }
}

// An HTTPS server of one protocol that holds every request without an answer until it is told to
// answer.
class SilentServer {
 public:
  explicit SilentServer(std::string alpn)
      : alpn_(std::move(alpn)),
        http_([this](http::Exchange& exchange) { (void)answer_.Wait(exchange.context()); },
              [&] {
                tls::ServerConfig tls = authority_.ServerConfig();
                tls.alpn = {alpn_};
                return tls;
              }()) {}

  std::string url() const { return fmt::format("https://localhost:{}/up", http_.port()); }
  int connections() const { return http_.connections(); }
  DialTls Dial() const { return TlsDialer(http_.addr(), authority_, {alpn_}); }
  void Answer() { answer_.Set(); }

 private:
  const TestAuthority authority_;
  const std::string alpn_;
  Event answer_;
  const HttpServer http_;
};

// A session gathers its datagrams while its requests wait for their answers, rather than send
// each body at once: over HTTP/1.1 every request under way holds a connection.
TEST(Mekya, KeepsFewRequestsWaitingForTheirAnswers) {
  SilentServer http("http/1.1");
  Config config;
  config.url = http.url();
  config.max_write_delay = 1;
  config.max_request_size = 1400;
  const auto client = Must(Client::New(config, http.Dial()));
  const StreamPtr conn = Must(client->Dial({}));
  ASSERT_OK(conn->Write(Bytes(256 << 10, 1)));
  Sleep(1s);
  // Eight uploads, and the polls that went before them.
  EXPECT_LE(http.connections(), 16);
  http.Answer();
  conn->Close();
  client->Close();
}

// An idle session's polls fill its turns while the server holds their responses for data that may
// come back: what the session has to send then goes at once, not once a turn comes free.
TEST(Mekya, SendsAtOnceWhileItsPollsAreHeld) {
  Config config;
  config.polling_interval_initial = 20;
  config.max_write_duration_ms = 60'000;
  const EchoServer server(config, {"h2", "http/1.1"});
  config.url = server.url();
  const auto client = Must(Client::New(config, server.Dial()));
  const StreamPtr conn = Must(client->Dial({}));
  ASSERT_OK(CheckEcho(*conn, 100));
  Sleep(500ms);
  const TimePoint start = Now();
  ASSERT_OK(CheckEcho(*conn, 100));
  EXPECT_LT(Now() - start, ComputeBudget(3s));
  conn->Close();
  client->Close();
}

// A server that answers none of a session's requests holds its datagrams no longer than the
// client waits for an answer's head: the conversation's timers, which the session's full queue
// held, run on and can see that the server has gone quiet.
TEST(Mekya, GivesUpOnRequestsThatAreNeverAnswered) {
  SilentServer http("h2");
  Config config;
  config.url = http.url();
  const auto client = Must(Client::New(config, http.Dial(), 300ms));
  const StreamPtr conn = Must(client->Dial({}));
  ASSERT_OK(conn->Write(Bytes(256 << 10, 1)));
  Sleep(2s);
  Event flushed;
  TaskGroup flusher;
  flusher.Spawn([&] {
    FindUpstream<mkcp::Conn>(*conn)->Flush();
    flushed.Set();
  });
  EXPECT_OK(flushed.Wait(Context().WithTimeout(kPatience)));
  http.Answer();
  conn->Close();
  client->Close();
  flusher.Close();
}

// A conversation of `client`, which hears nothing, ends its reads and its writes within `within`
// with the failure of its requests, which names `cause`. mKCP gives up after 30 s of silence.
void ExpectConversationToFailWith(Client& client, std::string_view cause, Duration within = 45s) {
  const StreamPtr conn = Must(client.Dial({}));
  ASSERT_OK(conn->Write(AsBytes("hello")));
  conn->SetReadDeadline(After(within));
  const Result<uint8_t> read = ReadU8(*conn);
  EXPECT_THAT(ErrorText(read), testing::StartsWith("mekya: request failed: "));
  EXPECT_THAT(ErrorText(read), testing::HasSubstr(std::string(cause)));
  EXPECT_EQ(ErrorText(conn->Write(AsBytes("more"))), ErrorText(read));
  client.Close();
}

// Where the server's certificate is refused, every request fails before it is sent: the
// conversation ends with that refusal as soon as it comes, rather than as though the server had
// ended it once mKCP gave up.
TEST(Mekya, EndsAConversationWhoseRequestsFailWithTheirFailure) {
  Config config;
  const EchoServer server(config, {"h2", "http/1.1"});
  config.url = server.url();
  const auto client = Must(Client::New(config, server.DialTrusting(TestAuthority())));
  ExpectConversationToFailWith(*client, "certificate", 5s);
}

// A front that refuses the session, as a cover site does a path that is not the proxy's, answers
// every request: the conversation ends with that refusal as soon as it comes, rather than as though
// the server had ended it once mKCP gave up.
TEST(Mekya, EndsAConversationThatTheServerRefusesWithTheRefusal) {
  const TestAuthority authority;
  const HttpServer http(
      [](http::Exchange& exchange) { (void)exchange.RespondText(403, "forbidden"); },
      [&] {
        tls::ServerConfig tls = authority.ServerConfig();
        tls.alpn = {"h2", "http/1.1"};
        return tls;
      }());
  Config config;
  config.url = fmt::format("https://localhost:{}/up", http.port());
  const auto client =
      Must(Client::New(config, TlsDialer(http.addr(), authority, {"h2", "http/1.1"})));
  ExpectConversationToFailWith(*client, "403", 5s);
}

TEST(Mekya, NormalizesUrls) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "mekya: empty url"},
      {"http://example.com/", R"(mekya: unsupported url scheme "http")"},
      {"https:///path", "mekya: empty url host"},
      {"example.com/a", ""},
      {"https://example.com:8443/a?b=c", ""},
  };
  for (const auto& [url, error] : cases) {
    const Result<Url> normal = NormalizeUrl(url);
    EXPECT_EQ(normal ? "" : normal.error().text(), error) << url;
  }
  EXPECT_EQ(Must(NormalizeUrl("example.com/a")).ToString(), "https://example.com/a");
}

TEST(Mekya, BoundsItsSettings) {
  Config config;
  EXPECT_EQ(config.PollingInterval(), 100ms);
  EXPECT_EQ(config.WriteDuration(), 10s);
  EXPECT_EQ(config.PoolSize(), 1u);
  config.polling_interval_initial = 1;
  EXPECT_EQ(config.PollingInterval(), 10ms);
  config.polling_interval_initial = config.max_write_duration_ms = config.max_write_delay =
      config.h2_pool_size = INT64_MAX;
  EXPECT_EQ(config.PollingInterval(), 24h);
  EXPECT_EQ(config.WriteDuration(), 24h);
  EXPECT_EQ(config.WriteDelay(), 24h);
  EXPECT_EQ(config.PoolSize(), 64u);
}

// A stream of the bundles' lengths and texts, for the decoder check.
class BundleTexts final : public StreamWrapper {
 public:
  explicit BundleTexts(StreamPtr inner) : StreamWrapper(std::move(inner)), bundles_(*inner_) {}
  Result<size_t> Read(MutableBytes buffer) override {
    if (text_.empty()) {
      const Buffer bundle = TRY(bundles_.Next());
      text_.Append(AsBytes(fmt::format("{}:{};", bundle.size(), AsText(bundle.view()))));
    }
    return text_.MoveTo(buffer);
  }

 private:
  BundleReader bundles_;
  Buffer text_;
};

TEST(Mekya, FramesBundles) {
  Buffer body;
  ASSERT_OK(WriteBundle(body, AsBytes("abc")));
  ASSERT_OK(WriteBundle(body, {}));
  ASSERT_OK(WriteBundle(body, AsBytes("de")));
  EXPECT_EQ(ToBytes(body.view()), Hex("0003 616263 0000 0002 6465"));
  EXPECT_EQ(ErrorText(WriteBundle(body, Bytes(65536))), "short buffer");
  const test::Decoder decode = [](StreamPtr in) -> Result<StreamPtr> {
    return std::make_shared<BundleTexts>(in);
  };
  EXPECT_OK(CheckDecoder(decode, body.view(), AsBytes("3:abc;0:;2:de;")));
}

// Requests made by hand, as a stranger would.
TEST(Mekya, AnswersRequestsAsTheyDeserve) {
  Config config;
  config.max_write_duration_ms = 200;
  config.max_write_size = 6;
  const auto server = std::make_shared<Server>(config);
  HttpServer http([server](http::Exchange& exchange) { server->Serve(exchange); });
  http::Client client({.dial = [&](const Context& ctx, const NetAddr&) -> Result<StreamPtr> {
    return ConnectTcp(ctx, http.addr());
  }});
  const auto post = [&](std::string_view id, ByteView body) -> Result<http::Response> {
    http::RequestHead head{.method = "POST", .host = "localhost", .scheme = "http"};
    if (!id.empty()) head.headers.Add(std::string(kSessionHeader), std::string(id));
    return client.Do({}, head, body);
  };
  for (const std::string_view id : {"AAAA=", "a+b/", "!"}) {
    const http::Response response = Must(post(id, {}));
    EXPECT_EQ(response.status, 400) << id;
    EXPECT_EQ(AsText(Must(response.ReadBody(100))), "invalid session id\n");
  }
  const std::string id = Base64Encode(Bytes(16, 1), Base64::kRawUrl);
  const http::Response cut = Must(post(id, Hex("0001 61 0003 6263")));
  EXPECT_EQ(cut.status, 400);
  EXPECT_EQ(AsText(Must(cut.ReadBody(100))), "unexpected EOF\n");
  // The datagram before the cut came through, from the session's peer.
  const Packet first = Must(server->packets()->ReadPacket());
  EXPECT_EQ(AsText(first.data.view()), "a");

  // A response ends with the bundle that brings it to its size, or at its time.
  ASSERT_OK(server->packets()->WriteTo(AsBytes("xyz"), first.addr));
  ASSERT_OK(server->packets()->WriteTo(AsBytes("uvw"), first.addr));
  ASSERT_OK(server->packets()->WriteTo(AsBytes("rst"), first.addr));
  const http::Response answer = Must(post(id, {}));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(ToBytes(Must(answer.ReadBody(100))), Hex("0003 78797a 0003 757677"));
  EXPECT_EQ(ToBytes(Must(Must(post(id, {})).ReadBody(100))), Hex("0003 727374"));
  EXPECT_EQ(ToBytes(Must(Must(post("", {})).ReadBody(100))), Bytes());
  EXPECT_EQ(server->PeerOf(first.addr).remote.endpoint().addr, IpAddr::LoopbackV4());
}

// A stranger who sends a request's head and stops before the end of its body holds its connection
// and its task no longer than the server's limit for a body.
TEST(Mekya, RefusesARequestWhoseBodyStopsComing) {
  const auto server = std::make_shared<Server>(Config(), 300ms);
  HttpServer http([server](http::Exchange& exchange) { server->Serve(exchange); });
  const StreamPtr conn = Must(ConnectTcp({}, http.addr()));
  Bytes request =
      ToBytes(AsBytes("POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10\r\n\r\n"));
  Append(request, Hex("0005 6162"));
  ASSERT_OK(conn->Write(request));
  conn->SetReadDeadline(After(5s));
  const auto in = NewBufferedConn(conn);
  EXPECT_EQ(Must(http::ReadResponseHead(*in)).status, 400);
  conn->Close();
}

// Nor one who asks again and again, for no session or for a session of his own making, and reads
// none of the answers, which would hold the connection and its task for good once they filled what
// is kept for him.
TEST(Mekya, LetsGoOfAStrangerWhoReadsNoneOfItsAnswers) {
  Config config;
  config.max_write_duration_ms = 20;
  const auto server = std::make_shared<Server>(config, 300ms);
  for (const std::string_view id : {"!", ""}) {
    SCOPED_TRACE(id);
    const std::string request = fmt::format(
        "POST / HTTP/1.1\r\nHost: a\r\n{}: {}\r\nContent-Length: 0\r\n\r\n", kSessionHeader, id);
    EXPECT_TRUE(LetsGoOfAPeerThatReadsNothing(
        [&](StreamPtr conn) {
          http::ServeConn({}, std::move(conn),
                          [server](http::Exchange& exchange) { server->Serve(exchange); });
        },
        request, 400, 10s));
  }
}

// Nothing tells the server that a session's conversation is over: sessions that it stops hearing
// from make room for new ones, or a busy server refuses every conversation past its limit.
TEST(Mekya, MakesRoomForNewSessions) {
  Config config;
  config.max_write_duration_ms = 1;
  const auto server = std::make_shared<Server>(config);
  HttpServer http([server](http::Exchange& exchange) { server->Serve(exchange); });
  http::Client client({.dial = [&](const Context& ctx, const NetAddr&) -> Result<StreamPtr> {
    return ConnectTcp(ctx, http.addr());
  }});
  TaskGroup reader;
  reader.Spawn([&] {
    while (server->packets()->ReadPacket()) {
    }
  });
  for (uint32_t session = 0; session <= 1100; ++session) {
    http::RequestHead head{.method = "POST", .host = "localhost", .scheme = "http"};
    Bytes id(16);
    std::memcpy(id.data(), &session, sizeof(session));
    head.headers.Add(std::string(kSessionHeader), Base64Encode(id, Base64::kRawUrl));
    const http::Response response = Must(client.Do({}, head, Hex("0001 61")));
    ASSERT_EQ(response.status, 200) << session << ": " << AsText(Must(response.ReadBody(100)));
    ASSERT_OK(response.ReadBody(100));
  }
  server->Close();
  reader.Close();
}

// Without a limit of its own, a session keeps as many responses open as an idle client polls.
TEST(Mekya, EndsTheOldestResponseBeyondTheLimit) {
  for (const auto& [setting, limit] : {std::pair{1, 1}, std::pair{0, 8}}) {
    SCOPED_TRACE(setting);
    Config config;
    config.max_write_duration_ms = 20'000;
    config.max_simultaneous_write_connection = setting;
    const auto server = std::make_shared<Server>(config);
    HttpServer http([server](http::Exchange& exchange) { server->Serve(exchange); });
    http::Client client({.dial = [&](const Context& ctx, const NetAddr&) -> Result<StreamPtr> {
                           return ConnectTcp(ctx, http.addr());
                         },
                         .max_idle_connections = 0});
    const auto post = [&] {
      http::RequestHead head{.method = "POST", .host = "localhost", .scheme = "http"};
      head.headers.Add(std::string(kSessionHeader), Base64Encode(Bytes(16, 2), Base64::kRawUrl));
      return Must(client.Do({}, head, Hex("0001 61")));
    };
    std::vector<http::Response> open;
    for (int i = 0; i < limit; ++i) open.push_back(post());
    const TimePoint start = Now();
    const http::Response last = post();
    EXPECT_EQ(ToBytes(Must(open.front().ReadBody(100))), Bytes());
    EXPECT_LT(Now() - start, 10s);
    // The last still waits for the session's datagrams, alone when the limit is one.
    const Packet packet = Must(server->packets()->ReadPacket());
    if (limit == 1) {
      ASSERT_OK(server->packets()->WriteTo(AsBytes("b"), packet.addr));
      Buffer bundle(3);
      ASSERT_OK(ReadFull(*last.body, bundle.span()));
      EXPECT_EQ(ToBytes(bundle.view()), Hex("0001 62"));
    }
    server->Close();
  }
}

}  // namespace
}  // namespace kestrune::mekya
