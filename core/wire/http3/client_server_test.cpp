#include <gtest/gtest.h>

#include "core/runtime/socket.h"
#include "core/runtime/task_group.h"
#include "core/wire/http3/capsule.h"
#include "core/wire/http3/client.h"
#include "core/wire/http3/errors.h"
#include "core/wire/http3/server.h"
#include "core/wire/quic/endpoint.h"
#include "platform/random.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/tls/test_authority.h"
#include "tests/support/wait_for.h"

namespace kestrune::http3 {
namespace {

using test::Must;

// Our client and server on loopback, with the handler given.
class Http3Test : public testing::Test {
 protected:
  void Start(Handler handler, Settings server_settings = DefaultSettings(),
             Settings client_settings = DefaultSettings(), Duration head_timeout = {}) {
    handler_ = std::move(handler);
    quic::Config config;
    config.datagrams = true;
    auto packets = Must(ListenUdp(test::Loopback()));
    tls::ServerConfig tls = authority_.ServerConfig({"localhost"});
    tls.alpn = {"h3"};
    listener_ = Must(quic::Listen(packets, tls, config));
    tasks_.Spawn([this, server_settings, head_timeout] {
      for (;;) {
        auto connection = listener_->Accept(tasks_.context());
        if (!connection) return;
        tasks_.Spawn([this, connection = *connection, server_settings, head_timeout] {
          (void)Serve(connection, handler_, server_settings, {}, head_timeout);
        });
        // The server's connections end with the test.
        tasks_.Spawn([this, connection = *connection] {
          tasks_.context().Wait();
          connection->CloseWithError(0, "");
        });
      }
    });
    auto client_packets = Must(ListenUdp(test::Loopback()));
    tls::ClientConfig client_tls = authority_.ClientConfig("localhost");
    client_tls.alpn = {"h3"};
    connection_ = Must(quic::Dial(Context().WithTimeout(std::chrono::seconds(10)), client_packets,
                                  listener_->LocalAddr(), client_tls, config));
    client_ = Must(Client::New(connection_, client_settings));
  }

  void TearDown() override {
    if (connection_) connection_->CloseWithError(0, "");
    if (listener_) listener_->Close();
    tasks_.Close();
  }

  static Request Get(std::string path) {
    Request request;
    request.head.method = "GET";
    request.head.target = std::move(path);
    request.head.host = "localhost";
    return request;
  }

  const test::TestAuthority authority_;
  Handler handler_;
  quic::ListenerPtr listener_;
  quic::ConnectionPtr connection_;
  std::unique_ptr<Client> client_;
  TaskGroup tasks_;
  const Context ctx_ = Context().WithTimeout(std::chrono::seconds(30));
};

// Answers with the request's body, or with `size` bytes when the path is /bytes/<size>.
void Echo(ServerRequest& served) {
  const Request& request = served.request;
  Bytes body;
  http::ResponseHead head;
  if (request.head.target.starts_with("/bytes/")) {
    body = Bytes(std::stoul(request.head.target.substr(7)), 'b');
  } else if (request.head.target == "/liar") {
    body = Bytes(10, 'l');
    head.headers.Add("content-length", "5");
  } else {
    uint8_t buffer[4096];
    for (;;) {
      auto read = served.stream->Read(buffer);
      if (!read) {
        // A body that breaks its declared length is refused.
        if (!read.error().Is(kErrEof)) return served.stream->Abort(read.error());
        break;
      }
      body.insert(body.end(), buffer, buffer + *read);
    }
  }
  head.headers.Add("x-method", request.head.method);
  head.headers.Add("x-authority", request.head.host);
  if (!Respond(*served.stream, head)) return;
  (void)served.stream->Write(body);
  (void)served.stream->CloseWrite();
}

TEST_F(Http3Test, GetsAndPostsManyRequestsAtOnce) {
  Start(Echo);
  const Client::Response big = Must(client_->Fetch(ctx_, Get("/bytes/1048576")));
  EXPECT_EQ(big.head.status, 200);
  EXPECT_EQ(big.head.headers.Get("x-authority"), "localhost");
  EXPECT_EQ(big.body, Bytes(1 << 20, 'b'));

  TaskGroup requests;
  std::atomic<int> good = 0;
  for (int i = 0; i < 20; ++i) {
    requests.Spawn([&, i] {
      Request post = Get("/echo");
      post.head.method = "POST";
      post.head.headers.Add("X-Number", std::to_string(i));  // sent in lower case
      const Bytes body = platform::RandomBytes(1000 + 997 * i);
      auto response = client_->Fetch(ctx_, post, body);
      if (response && response->body == body && response->head.headers.Get("x-method") == "POST") {
        ++good;
      }
    });
  }
  requests.Wait();
  EXPECT_EQ(good, 20);
}

TEST_F(Http3Test, ABodyMustHaveItsDeclaredLength) {
  Start(Echo);
  EXPECT_TRUE(client_->Fetch(ctx_, Get("/liar")).error().Is(kErrMessage));
  Request head = Get("/liar");
  head.head.method = "HEAD";  // no content is expected, whatever the length says
  EXPECT_TRUE(client_->Fetch(ctx_, head).has_value());

  Request post = Get("/echo");
  post.head.method = "POST";
  post.head.headers.Add("content-length", "3");
  // The server resets the stream instead of answering.
  EXPECT_FALSE(client_->Fetch(ctx_, post, AsBytes("too long")));
  post.head.headers.Set("content-length", "8");
  EXPECT_EQ(Must(client_->Fetch(ctx_, post, AsBytes("just 8 !"))).body, ToBytes("just 8 !"));
}

TEST_F(Http3Test, AFetchGivesUpWithItsContextWhenTheServerNeverAnswers) {
  std::atomic<int> asked = 0;
  Start([&](ServerRequest& served) {
    if (served.request.head.target != "/silent") return Echo(served);
    ++asked;
    tasks_.context().Wait();
  });
  for (const bool by_deadline : {true, false}) {
    CancelSource cancel;
    const Context ctx =
        by_deadline ? Context().WithTimeout(std::chrono::milliseconds(200)) : cancel.context();
    const int before = asked;
    std::atomic<bool> done = false;
    TaskGroup fetch;
    fetch.Spawn([&] {
      EXPECT_FALSE(client_->Fetch(ctx, Get("/silent"))) << by_deadline;
      done = true;
    });
    if (!by_deadline) {
      // Once the server has the request, so that the fetch waits for the answer.
      EXPECT_TRUE(test::WaitFor([&] { return asked > before; }));
      cancel.Cancel();
    }
    const bool ended = test::WaitFor([&] { return done.load(); }, std::chrono::seconds(5));
    if (!ended) connection_->CloseWithError(0, "");  // lets the waiting fetch go
    fetch.Wait();
    ASSERT_TRUE(ended) << (by_deadline ? "the deadline" : "the cancellation") << " was ignored";
  }
  // Only the requests given up are gone: the connection lives on.
  EXPECT_EQ(Must(client_->Fetch(ctx_, Get("/bytes/10"))).body.size(), 10u);
}

TEST_F(Http3Test, ExtendedConnectCarriesCapsulesAndDatagrams) {
  Settings server = DefaultSettings();
  server.enable_connect_protocol = true;
  server.h3_datagram = true;
  Settings client = DefaultSettings();
  client.h3_datagram = true;
  Start(
      [](ServerRequest& served) {
        if (served.request.protocol != "connect-udp") return;
        http::ResponseHead head;
        head.headers.Add("capsule-protocol", "?1");
        if (!Respond(*served.stream, head)) return;
        const uint64_t id = served.stream->id();
        // Each datagram comes back; each capsule too, with its type kept.
        auto datagram = served.stream->session().ReceiveDatagram(
            Context().WithTimeout(std::chrono::seconds(10)), id);
        if (datagram) (void)served.stream->session().SendDatagram(id, *datagram);
        CapsuleParser parser;
        uint8_t buffer[4096];
        while (auto read = served.stream->Read(buffer)) {
          if (!parser.Feed(ByteView(buffer, *read))) return;
          while (auto capsule = parser.Next()) {
            (void)served.stream->Write(EncodeCapsule(capsule->type, capsule->value));
          }
        }
        (void)served.stream->CloseWrite();
      },
      server, client);

  Request request;
  request.head.method = "CONNECT";
  request.head.scheme = "https";
  request.head.target = "/.well-known/masque/udp/192.0.2.6/443/";
  request.head.host = "localhost";
  request.protocol = "connect-udp";
  const MessageStreamPtr stream = Must(client_->Send(ctx_, request));
  const http::ResponseHead head = Must(Client::ReadResponse(*stream));
  ASSERT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.Get("capsule-protocol"), "?1");

  const uint64_t id = stream->id();
  const Bytes payload = {0x00, 'h', 'i'};
  Bytes echoed;
  for (int attempt = 0; attempt < 20 && echoed.empty(); ++attempt) {
    ASSERT_TRUE(client_->session().SendDatagram(id, payload));
    auto got = client_->session().ReceiveDatagram(
        Context().WithTimeout(std::chrono::milliseconds(500)), id);
    if (got) echoed = ToBytes(got->view());
  }
  EXPECT_EQ(echoed, payload);

  Bytes capsules = EncodeCapsule(kDatagramCapsule, payload);
  Append(capsules, EncodeCapsule(0x02, Bytes(3000, 9)));
  ASSERT_TRUE(stream->Write(capsules));
  ASSERT_TRUE(stream->CloseWrite());
  CapsuleParser parser;
  std::vector<Capsule> back;
  uint8_t buffer[4096];
  while (auto read = stream->Read(buffer)) {
    ASSERT_TRUE(parser.Feed(ByteView(buffer, *read)));
    while (auto capsule = parser.Next()) back.push_back(std::move(*capsule));
  }
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].value, payload);
  EXPECT_EQ(back[1].type, 0x02u);
  EXPECT_EQ(back[1].value.size(), 3000u);
}

TEST_F(Http3Test, HeadsStayWithinThePeersLimit) {
  Settings server = DefaultSettings();
  server.max_field_section_size = 300;
  Start(Echo, server);
  ASSERT_TRUE(client_->session().PeerSettings(ctx_));
  Request request = Get("/bytes/1");
  request.head.headers.Add("x-long", std::string(300, 'x'));
  EXPECT_TRUE(client_->Send(ctx_, request).error().Is(kErrFieldSectionTooLarge));
  EXPECT_EQ(Must(client_->Fetch(ctx_, Get("/bytes/1"))).body.size(), 1u);
}

TEST_F(Http3Test, ExtendedConnectNeedsTheServersConsent) {
  Start(Echo);
  Request request = Get("/chat");
  request.head.method = "CONNECT";
  request.protocol = "websocket";
  EXPECT_TRUE(client_->Send(ctx_, request).error().Is(kErrExtendedConnectRefused));
}

TEST_F(Http3Test, AMalformedRequestIsResetWithAMessageError) {
  Start(Echo);
  struct Case {
    const char* what;
    std::vector<Field> fields;
  };
  const Case cases[] = {
      {"upper-case name",
       {{":method", "GET"},
        {":scheme", "https"},
        {":path", "/"},
        {":authority", "localhost"},
        {"X-Bad", "1"}}},
      {"no path", {{":method", "GET"}, {":scheme", "https"}, {":authority", "localhost"}}},
      {"pseudo-header after a field",
       {{":method", "GET"}, {"accept", "*/*"}, {":scheme", "https"}, {":path", "/"}}},
      {"connection-specific field",
       {{":method", "GET"},
        {":scheme", "https"},
        {":path", "/"},
        {":authority", "localhost"},
        {"connection", "close"}}},
  };
  for (const Case& c : cases) {
    quic::StreamPtr raw = Must(connection_->OpenStreamSync(ctx_));
    // The sending side stays open: the server judges the head alone.
    ASSERT_TRUE(raw->Write(Frame(kHeaders, EncodeFieldSection(c.fields))));
    uint8_t buffer[64];
    auto read = raw->Read(buffer);
    // No response: the stream is reset with the code of a malformed message.
    ASSERT_FALSE(read) << c.what;
    EXPECT_TRUE(read.error().Is(quic::kErrStreamReset)) << c.what << ": " << read.error().text();
    EXPECT_EQ(raw->ResetCode(), 0x10eu) << c.what;
  }
  // The connection lives on.
  EXPECT_EQ(Must(client_->Fetch(ctx_, Get("/bytes/10"))).body.size(), 10u);
}

TEST_F(Http3Test, AHeadThatTakesTooLongIsGivenUp) {
  Start(Echo, DefaultSettings(), DefaultSettings(), std::chrono::milliseconds(200));
  quic::StreamPtr silent = Must(connection_->OpenStreamSync(ctx_));
  // The first byte of a HEADERS frame, and nothing after it.
  ASSERT_TRUE(silent->Write(Bytes{0x01}));
  uint8_t buffer[64];
  const TimePoint start = Now();
  EXPECT_FALSE(silent->Read(buffer));
  EXPECT_LT(Now() - start, std::chrono::seconds(5));
  // A request that says its head at once is served, and may take its time over the body.
  EXPECT_EQ(Must(client_->Fetch(ctx_, Get("/bytes/10"))).body.size(), 10u);
}

TEST(Http3GoawayTest, NoNewRequestGoesAfterTheServersGoaway) {
  const test::TestAuthority authority;
  tls::ServerConfig tls = authority.ServerConfig({"localhost"});
  tls.alpn = {"h3"};
  const quic::ListenerPtr listener = Must(quic::Listen(Must(ListenUdp(test::Loopback())), tls, {}));
  tls::ClientConfig client_tls = authority.ClientConfig("localhost");
  client_tls.alpn = {"h3"};
  const quic::ConnectionPtr connection =
      Must(quic::Dial(Context().WithTimeout(std::chrono::seconds(10)),
                      Must(ListenUdp(test::Loopback())), listener->LocalAddr(), client_tls, {}));
  const quic::ConnectionPtr server = Must(listener->Accept(Context().WithTimeout(10s)));
  // A server of few words: its SETTINGS, then a GOAWAY that takes the first request still.
  const quic::StreamPtr control = Must(server->OpenUniStream());
  Bytes said = {0x00};
  Append(said, Frame(kSettings, {}));
  ASSERT_OK(control->Write(said));
  const std::unique_ptr<Client> client = Must(Client::New(connection));
  Request request;
  request.head.method = "GET";
  request.head.target = "/";
  request.head.host = "localhost";
  const Context ctx = Context().WithTimeout(10s);
  Must(client->Send(ctx, request));
  ASSERT_OK(control->Write(Frame(kGoaway, Bytes{4})));
  ASSERT_TRUE(test::WaitFor([&] { return client->session().GoawayId().has_value(); }));
  EXPECT_TRUE(test::FailedWith(client->Send(ctx, request), kErrGoingAway));
  // A later GOAWAY may not take back what an earlier one refused.
  ASSERT_OK(control->Write(Frame(kGoaway, Bytes{8})));
  EXPECT_TRUE(test::WaitFor([&] { return connection->Reason().has_value(); }));
  listener->Close();
}

}  // namespace
}  // namespace kestrune::http3
