#include "core/Corvane/hub/route/exchange.h"

#include "core/runtime/pipe.h"
#include "core/runtime/task_group.h"
#include "tests/support/result_matchers.h"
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
  TaskGroup servers;
  std::vector<StreamPtr> clients;
  for (const std::string_view request : requests) {
    auto [near, far] = Pipe(4096);
    servers.Spawn([&, far = far] { http::ServeConn(servers.context(), far, handler); });
    ASSERT_OK(near->Write(AsBytes(request)));
    clients.push_back(near);
  }
  EXPECT_TRUE(test::WaitFor([&] { return ended == 2; }, 45s))
      << ended << " of the streams let go of a client that takes nothing";
  for (const StreamPtr& client : clients) client->Close();
  servers.Close();
}

}  // namespace
}  // namespace kestrune::route
