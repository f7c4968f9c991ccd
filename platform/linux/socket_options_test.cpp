#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "platform/socket.h"
#include "tests/support/result_matchers.h"

namespace kestrune::platform {
namespace {

using namespace std::chrono_literals;
using test::Must;

int Option(SocketHandle socket, int level, int name) {
  int value = -1;
  socklen_t size = sizeof(value);
  EXPECT_EQ(getsockopt(static_cast<int>(socket), level, name, &value, &size), 0);
  return value;
}

// The system takes at most 32767 s for either, and keeps its own two hours and 75 s for a value
// that it refuses.
TEST(SocketOptions, KeepAliveTimesBeyondWhatTheSystemTakesAreHeldAtItsLongest) {
  const struct {
    KeepAlive asked;
    int idle;
    int interval;
  } cases[] = {
      {{1s, 1s}, 1, 1},
      {{15s, 30s}, 15, 30},
      {{32767s, 32767s}, 32767, 32767},
      {{32768s, 86400s}, 32767, 32767},
      {{std::chrono::seconds(315'360'000), 40000s}, 32767, 32767},
  };
  for (const auto& [asked, idle, interval] : cases) {
    const SocketHandle socket =
        Must(OpenSocket(SocketKind::kStream, IpAddr::LoopbackV4(), {.keep_alive = asked}));
    EXPECT_EQ(Option(socket, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(Option(socket, IPPROTO_TCP, TCP_KEEPIDLE), idle) << asked.idle.count();
    EXPECT_EQ(Option(socket, IPPROTO_TCP, TCP_KEEPINTVL), interval) << asked.interval.count();
    CloseSocket(socket);
  }
}

}  // namespace
}  // namespace kestrune::platform
