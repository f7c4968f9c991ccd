#include "core/Corvane/hub/route/exchange.h"

#include "core/runtime/buffered_conn.h"
#include "core/runtime/pipe.h"
#include "core/runtime/sync.h"
#include "core/runtime/task_group.h"
#include "tests/support/result_matchers.h"
#include "tests/support/streams.h"
#include "tests/support/wait_for.h"

namespace kestrune::route {
namespace {

// A dashboard client that stops taking a stream, of either kind, is let go of once a message has
// waited for it as long as a piece of any reply may: it would hold the stream's task, and what the
// stream had on its way, for as long as it kept the connection open.
TEST(Exchange, LetsGoOfAStreamsClientThatStopsTakingIt) {
  const std::string_view requests[] = {
      "GET /logs HTTP/1.1\r\nHost: a\r\n\r\n",
      "GET /logs HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"};
  std::atomic<int> ended = 0;
  const http::Handler handler = [&](http::Exchange& request) {
    Exchange exchange(request);
    exchange.ReplyStream([](const Context&, const Exchange::Send& send) {
      const Value message = ValueMap{{"payload", std::string(1000, 'x')}};
      while (send(message)) {
      }
    });
    ++ended;
  };
  EXPECT_TRUE(test::LetsGoOfPeersThatReadNothing(
      [&](StreamPtr conn) { http::ServeConn({}, std::move(conn), handler); }, requests, 1, 45s))
      << ended << " of the streams let go of a client that takes nothing";
}

// So is a client that takes no whole reply: one that asks for a large one, or that sends request
// after request, each refused, and reads none of the answers.
TEST(Exchange, LetsGoOfAClientThatTakesNoReply) {
  const std::string many_refused = [] {
    std::string requests;
    for (int i = 0; i < 100; ++i) requests += "GET /none HTTP/1.1\r\nHost: a\r\n\r\n";
    return requests;
  }();
  const std::string_view requests[] = {"GET /large HTTP/1.1\r\nHost: a\r\n\r\n", many_refused};
  const http::Handler handler = [&](http::Exchange& request) {
    Exchange exchange(request);
    if (exchange.path() == "/large") {
      exchange.ReplyJson(ValueMap{{"payload", std::string(1 << 20, 'x')}});
    } else {
      exchange.NotFound();
    }
  };
  EXPECT_TRUE(test::LetsGoOfPeersThatReadNothing(
      [&](StreamPtr conn) { http::ServeConn({}, std::move(conn), handler); }, requests, 1, 45s));
}

// The deadline that bounds a message of a WebSocket stream is no deadline of the pong that
// answers a client's ping long after the last message, nor of the messages after it.
TEST(Exchange, AnswersAPingOnAStreamLongQuietOverWebSocket) {
  Event asked;
  const http::Handler handler = [&](http::Exchange& request) {
    Exchange exchange(request);
    exchange.ReplyStream([&](const Context& ctx, const Exchange::Send& send) {
      if (!send(ValueMap{{"first", true}})) return;
      if (!asked.Wait(ctx)) return;
      (void)send(ValueMap{{"after", true}});
    });
  };
  auto [near, far] = Pipe(4096);
  TaskGroup servers;
  servers.Spawn([&, far = far] { http::ServeConn(servers.context(), far, handler); });
  ASSERT_OK(near->Write(
      AsBytes("GET /logs HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")));
  BufferedConn client(near);
  const auto expect = [&](std::string_view what) {
    client.SetReadDeadline(After(5s));
    const Result<std::string_view> got = client.PeekUntil(what, 4096);
    if (got) client.Discard(got->size());
    return got.has_value();
  };
  ASSERT_TRUE(expect("{\"first\":true}"));
  Sleep(31s);
  // An empty ping, masked as a client's frames are, with a key of zeros.
  ASSERT_OK(client.Write(Bytes{0x89, 0x80, 0, 0, 0, 0}));
  EXPECT_TRUE(expect(std::string_view("\x8a\x00", 2))) << "no pong";
  asked.Set();
  EXPECT_TRUE(expect("{\"after\":true}")) << "the stream ended";
  client.Close();
  servers.Close();
}

}  // namespace
}  // namespace kestrune::route
