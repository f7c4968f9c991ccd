#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <unistd.h>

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
    EXPECT_EQ(Option(socket, IPPROTO_TCP, TCP_USER_TIMEOUT),
              (idle + Option(socket, IPPROTO_TCP, TCP_KEEPCNT) * interval) * 1000)
        << asked.idle.count();
    CloseSocket(socket);
  }
}

// Data that a vanished peer leaves unanswered holds the probes back: a connection that we dial is
// given up on when the probes would have given up, and left to the system where keep-alive is off.
// An accepted one keeps the probes but not the system's bound, which would cut off a program that
// pauses: its writers apply the same bound to a peer that answers nothing.
TEST(SocketOptions, UnansweredDataIsGivenUpOnWhenTheKeepAliveWouldBe) {
  const auto bound = [](SocketHandle socket, int idle, int interval) {
    return (idle + Option(socket, IPPROTO_TCP, TCP_KEEPCNT) * interval) * 1000;
  };
  const SocketHandle dialed =
      Must(OpenSocket(SocketKind::kStream, IpAddr::LoopbackV4(), {.keep_alive = {{1s, 1s}}}));
  EXPECT_EQ(Option(dialed, IPPROTO_TCP, TCP_USER_TIMEOUT), bound(dialed, 1, 1));
  const SocketHandle plain = Must(OpenSocket(SocketKind::kStream, IpAddr::LoopbackV4(), {}));
  EXPECT_EQ(Option(plain, IPPROTO_TCP, TCP_USER_TIMEOUT), 0);

  const SocketOptions listening{.keep_alive = {{3s, 2s}}};
  const SocketHandle listener =
      Must(OpenSocket(SocketKind::kStream, IpAddr::LoopbackV4(), listening));
  ASSERT_OK(Listen(listener, {IpAddr::LoopbackV4(), 0}, listening));
  ASSERT_FALSE(Connect(plain, LocalAddress(listener)).error);
  SocketHandle accepted = kNoSocket;
  AddrPort peer;
  for (int tries = 0; tries < 1000 && accepted == kNoSocket; ++tries) {
    if (Accept(listener, accepted, peer).would_block) usleep(1000);
  }
  ASSERT_NE(accepted, kNoSocket);
  EXPECT_EQ(Option(accepted, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(Option(accepted, IPPROTO_TCP, TCP_KEEPIDLE), 3);
  EXPECT_EQ(Option(accepted, IPPROTO_TCP, TCP_USER_TIMEOUT), 0);
  EXPECT_EQ(SilentPeerBound(listener).count(), bound(listener, 3, 2));
  EXPECT_EQ(SilentPeerBound(plain).count(), 0);
  for (const SocketHandle socket : {dialed, plain, listener, accepted}) CloseSocket(socket);
}

}  // namespace
}  // namespace kestrune::platform
