#include "core/runtime/socket.h"
#include "core/runtime/sync.h"
#include "core/runtime/task_group.h"
#include "core/wire/http/client.h"
#include "core/wire/http/head_text.h"
#include "core/wire/http/http1_body.h"
#include "tests/support/http/http2_stranger.h"
#include "tests/support/http/http_server.h"
#include "tests/support/leak_check.h"
#include "tests/support/result_matchers.h"
#include "tests/support/streams.h"
#include "tests/support/tls/handshakes.h"
#include "tests/support/tls/test_authority.h"
#include "tests/support/wait_for.h"

namespace kestrune::http {
namespace {

using test::FailedWith;
using test::HttpServer;
using test::Must;

Result<StreamPtr> Dial(const Context& ctx, const NetAddr& to) {
  return ConnectTcp(ctx, to.endpoint());
}

std::string BodyOf(Result<Response> response) {
  if (!response) return response.error().text();
  const Result<Bytes> body = response->ReadBody(1 << 20);
  return body ? std::string(AsText(*body)) : body.error().text();
}

class EveryVersion : public testing::TestWithParam<std::string> {
 protected:
  void Serve(Handler handler) {
    server_.emplace(std::move(handler),
                    secure_ ? std::optional(authority_.ServerConfig()) : std::nullopt);
  }

  RequestHead Request(std::string method, std::string target = "/") const {
    return {method, target, server_->addr().ToString(), secure_ ? "https" : "http"};
  }

  test::LeakCheck leaks_;
  const bool secure_ = GetParam().ends_with("Tls");
  const bool http2_ = GetParam().starts_with("Http2");
  const test::TestAuthority authority_;
  std::optional<HttpServer> server_;
  Client client_{{.dial = Dial,
                  .tls = authority_.ClientConfig(),
                  .http2 = http2_,
                  .prior_knowledge = http2_ && !secure_}};
};

TEST_P(EveryVersion, RequestsShareAConnection) {
  Serve([&](Exchange& exchange) {
    EXPECT_EQ(exchange.request().version == Version::kHttp2, http2_);
    if (exchange.request().target != "/silent")
      (void)exchange.Respond({}, exchange.request().target);
  });
  EXPECT_EQ(BodyOf(client_.Do({}, Request("GET", "/a?b"))), "/a?b");
  EXPECT_EQ(BodyOf(client_.Do({}, Request("HEAD", "/head"))), "");
  EXPECT_EQ(BodyOf(client_.Do({}, Request("POST", "/unread"), Bytes(5000))), "/unread");
  EXPECT_EQ(BodyOf(client_.Do({}, Request("GET", "/silent"))), "Internal Server Error\n");
  EXPECT_EQ(server_->connections(), 1);
  EXPECT_FALSE(client_.Do({}, Request("GET", "/a\r\nX: y")));
}

TEST_P(EveryVersion, BodiesFlowBothWaysAtOnceAndEndInTrailers) {
  Serve([](Exchange& exchange) {
    test::EchoBody(exchange);
    (void)exchange.WriteTrailers({{"verdict", "whole"}});
  });
  const CallPtr call = Must(client_.Open({}, Request("POST"), /*has_body=*/true));
  ASSERT_OK(test::CheckEcho(*call, 8 << 20));
  ASSERT_OK(call->CloseWrite());
  EXPECT_TRUE(FailedWith(ReadU8(*call), kErrEof));
  EXPECT_EQ(call->Trailers().Get("Verdict"), "whole");
}

TEST_P(EveryVersion, ABodyThatBreaksOffOrStallsIsAFailure) {
  Serve([](Exchange& exchange) {
    (void)exchange.Write(AsBytes("part"));
    if (exchange.request().target == "/abort") return exchange.Close();
    if (exchange.request().target == "/cut") {
      // A write that fails, as one past its deadline does, leaves the body short of its end.
      exchange.SetWriteDeadline(kExpired);
      EXPECT_FALSE(exchange.Write(Bytes(1 << 20)));
      return exchange.SetWriteDeadline(kNoDeadline);
    }
    exchange.context().Wait();
  });
  for (const std::string_view target : {"/abort", "/cut"}) {
    Result<Response> cut = client_.Do({}, Request("GET", std::string(target)));
    EXPECT_FALSE(cut && cut->ReadBody(2 << 20)) << target;
  }

  CancelSource source;
  const Response stalled = Must(client_.Do(source.context(), Request("GET")));
  source.Cancel();
  EXPECT_TRUE(FailedWith(stalled.ReadBody(99), kErrCanceled));
}

// A download that waits between pieces: neither end may hold a buffer then, and an HTTP/1 server
// must hear of a client that leaves even though it reads nothing more of the request.
TEST_P(EveryVersion, AStreamAtRestHoldsNoBufferAndEndsWhenTheClientLeaves) {
  // The server outlives this body: an HTTP/2 handler ends only with it.
  const auto ended = std::make_shared<std::atomic<bool>>(false);
  Serve([ended](Exchange& exchange) {
    // The second is large enough to be read past any buffer.
    (void)exchange.Write(AsBytes("first"));
    (void)exchange.Write(Bytes(64 << 10, 'x'));
    exchange.EndWithClient();
    exchange.context().Wait();
    *ended = true;
  });
  const CallPtr call = Must(client_.Open({}, Request("GET"), /*has_body=*/false));
  ASSERT_TRUE(call->ReadResponse());
  EXPECT_EQ(AsText(Must(ReadBytes(*call, 5))), "first");
  EXPECT_EQ(Must(ReadBytes(*call, 64 << 10)), Bytes(64 << 10, 'x'));
  EXPECT_TRUE(test::WaitFor([] { return Buffer::CountInUse() == 0; }));
  call->Close();
  // HTTP/2 tells of it with a reset, which the next write meets.
  if (!http2_) {
    EXPECT_TRUE(test::WaitFor([&] { return ended->load(); }));
  }
}

// As a server that closes does: its connections finish what they have begun and begin nothing.
TEST(ServeConn, TakesNoNewRequestOnceItStopsAccepting) {
  const test::LeakCheck leaks;
  for (const bool http2 : {false, true}) {
    SCOPED_TRACE(http2 ? "HTTP/2" : "HTTP/1");
    CancelSource accepting;
    Event release;
    std::atomic<int> served = 0;
    const Handler handler = [&](Exchange& exchange) {
      ++served;
      if (exchange.request().target != "/long") return (void)exchange.Respond({}, "short");
      (void)exchange.Write(AsBytes("a"));
      release.Wait();
      (void)exchange.Write(AsBytes("b"));
    };
    const test::TcpServer server([&](const StreamPtr& conn) {
      ServeConn({}, conn, handler, {.accepting = accepting.context()});
    });
    Client client{{.dial = Dial, .http2 = http2, .prior_knowledge = http2}};
    const RequestHead request{"GET", "/", server.addr().ToString(), "http"};
    EXPECT_EQ(BodyOf(client.Do({}, request)), "short");
    RequestHead longer = request;
    longer.target = "/long";
    const CallPtr call = Must(client.Open({}, longer, /*has_body=*/false));
    ASSERT_OK(call->ReadResponse());
    EXPECT_EQ(Must(ReadU8(*call)), 'a');

    accepting.Cancel();
    EXPECT_FALSE(client.Do({}, request));
    release.Set();
    EXPECT_EQ(Must(ReadU8(*call)), 'b');
    EXPECT_TRUE(FailedWith(ReadU8(*call), kErrEof));
    EXPECT_EQ(served, 2);
  }
}

// A stranger who sends bodies that no handler reads, on every stream that a connection may hold,
// and gives no window for their refusals, holds them up until their deadline: what he sends
// meanwhile is bounded by the connection's window, not by a window for each stream.
TEST(ServeConn, HoldsNoMoreUnreadBodyThanTheConnectionTakes) {
  const test::LeakCheck leaks;
  const Handler refuse = [](Exchange& exchange) {
    (void)exchange.RespondText(404, StatusText(404), After(3s));
  };
  const size_t taken = test::Http2BodyTakenBeforeALetGo(
      [&](StreamPtr conn) { ServeConn({}, std::move(conn), refuse); }, "/", 100, 10s);
  EXPECT_GT(taken, 16u << 20);
  EXPECT_LE(taken, 64u << 20);
}

// A stranger who fills the head of each request that a connection may hold to nearly the most, for
// a few bytes a stream, and gives no window for the refusals, makes the server hold only a few of
// them until their deadline, while heads of a few KiB on every stream are all taken.
TEST(ServeConn, HoldsAFewLargeHeadsAtOnce) {
  const test::LeakCheck leaks;
  const Handler refuse = [](Exchange& exchange) {
    (void)exchange.RespondText(404, StatusText(404), After(3s));
  };
  const auto serve = [&](StreamPtr conn) { ServeConn({}, std::move(conn), refuse); };
  // Of some 4 KiB, and some 240 KiB.
  EXPECT_EQ(test::Http2LargeHeadsTaken(serve, 100, 1, 10s), 100);
  const int taken = test::Http2LargeHeadsTaken(serve, 100, 60, 10s);
  EXPECT_GE(taken, 1);
  EXPECT_LE(taken, 4);
}

INSTANTIATE_TEST_SUITE_P(Http, EveryVersion,
                         testing::Values("Http1", "Http1Tls", "Http2", "Http2Tls"),
                         [](const auto& info) { return info.param; });

TEST(HttpClient, RepeatsOnlySafeRequestsWhenAKeptConnectionHasGone) {
  const test::TcpServer one_shot([](const StreamPtr& conn) {
    BufferedConn in(conn);
    if (ReadRequestHead(in))
      (void)conn->Write(AsBytes("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
    (void)ReadRequestHead(in);
  });
  Client client({.dial = Dial});
  RequestHead request{.host = one_shot.addr().ToString(), .scheme = "http"};
  EXPECT_EQ(BodyOf(client.Do({}, request)), "ok");
  EXPECT_EQ(BodyOf(client.Do({}, request)), "ok");
  request.method = "POST";
  EXPECT_FALSE(client.Do({}, request));
}

TEST(HttpClient, LetsGoOfAnIdleConnectionWithoutBeingCalled) {
  Event dropped;
  const test::TcpServer server([&](const StreamPtr& stream) {
    BufferedConn conn(stream);
    while (ReadRequestHead(conn)) (void)conn.Write(AsBytes("HTTP/1.1 204 No Content\r\n\r\n"));
    dropped.Set();
  });
  Client client({.dial = Dial, .idle_timeout = 20ms});
  EXPECT_OK(client.Do({}, {.host = server.addr().ToString(), .scheme = "http"}));
  EXPECT_OK(dropped.Wait(Context().WithTimeout(test::kPatience)));
}

// A proxy's own TLS may have agreed on h2 beneath the connection that the client is given, as a
// Trojan's may for a request sent through it; the server at the far end speaks what the client
// asked for, HTTP/1.1 here.
TEST(HttpClient, SpeaksHttp2OnlyOverTlsThatOfferedIt) {
  const test::TestAuthority authority;
  struct Case {
    const char* name;
    std::string scheme;
    bool http2;
  };
  for (const Case& each :
       {Case{"plain request", "http", true}, Case{"handed TLS without h2 asked", "https", false}}) {
    SCOPED_TRACE(each.name);
    tls::ClientConfig client_tls = authority.ClientConfig();
    tls::ServerConfig server_tls = authority.ServerConfig();
    client_tls.alpn = server_tls.alpn = {"h2", "http/1.1"};
    const test::Handshakes proxy = test::Shake(client_tls, server_tls);
    ASSERT_OK(proxy.client);
    ASSERT_EQ((*proxy.client)->state().alpn, "h2");
    const StreamPtr carried = std::make_shared<StreamWrapper>(*proxy.client);
    TaskGroup far_end;
    far_end.Spawn([conn = *proxy.server] {
      BufferedConn in(conn);
      if (const Result<RequestHead> head = ReadRequestHead(in); head && head->method == "GET")
        (void)conn->Write(AsBytes("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
      conn->Close();
    });
    const auto dial = [&](const Context&, const NetAddr&) -> Result<StreamPtr> { return carried; };
    Client client({.dial = dial, .dial_tls = dial, .http2 = each.http2});
    const RequestHead request{.host = "example.com", .scheme = each.scheme};
    EXPECT_EQ(BodyOf(client.Do(Context().WithTimeout(test::kPatience), request)), "ok");
    client.CloseIdleConnections();
    carried->Close();
  }
}

TEST(HttpServer, RefusesMalformedRequestsAndServesTheNext) {
  const HttpServer server("fine");
  const std::pair<std::string, std::string> cases[] = {
      {"GET /\r\n\r\n", "400"},
      {"GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", "400"},
      {"GET / HTTP/1.1\r\nA: b\rc\r\n\r\n", "400"},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "400"},
      {"POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", "400"},
      {"POST / HTTP/1.1\r\nContent-Length: +1\r\n\r\n", "400"},
      {"POST / HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n", "400"},
      {"GET / HTTP/1.1\r\nA: " + std::string(kMaxHeadSize, 'a'), "431"},
      {"GET / HTTP/1.0\r\n\r\n", "200"},
  };
  for (const auto& [request, status] : cases) {
    const StreamPtr conn = Must(ConnectTcp({}, server.addr()));
    ASSERT_OK(conn->Write(AsBytes(request)));
    EXPECT_EQ(Must(test::ReadText(*conn, 12)), "HTTP/1.1 " + status) << request.substr(0, 80);
  }
}

TEST(HttpServer, AConnectionTakenOverKeepsTheBytesBehindTheHead) {
  const HttpServer server([](Exchange& exchange) { test::Echo(Must(exchange.TakeOver())); });
  const StreamPtr conn = Must(ConnectTcp({}, server.addr()));
  ASSERT_OK(conn->Write(AsBytes("GET / HTTP/1.1\r\n\r\nearly")));
  EXPECT_EQ(Must(test::ReadText(*conn, 5)), "early");
}

TEST(Http1Body, ChunksSurviveSingleBytesButNoCut) {
  const std::string_view wire = "3;x=y\r\nabc\r\nA\r\n0123456789\r\n0\r\nSum: 1\r\n\r\n";
  const auto read = [](std::string_view input, size_t cut) -> Result<std::string> {
    const auto script = std::make_shared<test::ScriptedStream>(AsBytes(input));
    BufferedConn in(test::WithFaults(script, {.max_read = 1, .cut_at = cut}));
    BodyReader reader(in, {Framing::kChunked});
    std::string body;
    for (std::array<uint8_t, 4> part; !reader.finished();) {
      const Result<size_t> count = reader.Read(part);
      if (!reader.finished()) body += AsText(part).substr(0, TRY(count));
    }
    return body;
  };
  EXPECT_EQ(Must(read(wire, test::kNever)), "abc0123456789");
  for (size_t cut = 0; cut < wire.size(); ++cut) {
    EXPECT_TRUE(FailedWith(read(wire, cut), kErrUnexpectedEof)) << cut;
  }
  for (const char* bad :
       {"-1\r\n", "1\nx\n0\n\n", "1\r\nxy\r\n0\r\n\r\n", "10000000000000000\r\n"}) {
    EXPECT_FALSE(read(bad, test::kNever)) << bad;
  }
}

}  // namespace
}  // namespace kestrune::http
