#include "core/wire/ipstack/tcp_connection.h"

#include <gtest/gtest.h>

#include "tests/support/result_matchers.h"

namespace kestrune::ipstack {
namespace {

using namespace std::chrono_literals;

const AddrPort kLocal{IpAddr::V4(10, 0, 0, 1), 40000};
const AddrPort kRemote{IpAddr::V4(198, 51, 100, 7), 443};
constexpr uint32_t kPeerSeq = 5000;

// Our end of a connection whose peer took 100 bytes and then shut its window, driven by a clock of
// the test's own, so that hours pass at once.
class ShutWindow {
 public:
  ShutWindow() {
    Outbox out;
    conn_.Connect(now_, out);
    const uint32_t iss = Segments(out).at(0).seq;
    edge_ = iss + 101;
    conn_.Input({.source_port = kRemote.port,
                 .destination_port = kLocal.port,
                 .seq = kPeerSeq,
                 .ack = iss + 1,
                 .flags = kTcpSyn | kTcpAck,
                 .window = 100},
                now_, out);
    conn_.Write(Bytes(1000, 'x'), now_, out);
    AckWithTheWindowShut(out);
  }

  // Runs the timers for up to `span`, answering each probe of the window as a peer that keeps it
  // shut does where `answered`; gives how long the connection lasted, or nothing.
  std::optional<Duration> Run(Duration span, bool answered) {
    const TimePoint start = now_;
    while (!conn_.failure() && now_ - start < span) {
      now_ = conn_.next_timer();
      Outbox out;
      conn_.OnTimer(now_, out);
      if (!answered) continue;
      for (const TcpSegment& probe : Segments(out)) {
        if (probe.payload.empty()) continue;
        Outbox ignored;
        AckWithTheWindowShut(ignored);
      }
    }
    if (!conn_.failure()) return std::nullopt;
    EXPECT_TRUE(conn_.failure()->Is(kErrConnectionTimedOut)) << conn_.failure()->text();
    return now_ - start;
  }

 private:
  void AckWithTheWindowShut(Outbox& out) {
    conn_.Input({.source_port = kRemote.port,
                 .destination_port = kLocal.port,
                 .seq = kPeerSeq + 1,
                 .ack = edge_,
                 .flags = kTcpAck,
                 .window = 0},
                now_, out);
  }

  std::vector<TcpSegment> Segments(const Outbox& out) {
    std::vector<TcpSegment> segments;
    for (const Buffer& packet : out.packets) {
      kept_.emplace_back(packet.view().begin(), packet.view().end());
      segments.push_back(test::Must(ParseTcp(test::Must(ParseIp(kept_.back())))));
    }
    return segments;
  }

  TimePoint now_ = Now();
  TcpConnection conn_{TcpConfig{}, kLocal, kRemote};
  uint32_t edge_ = 0;
  std::vector<Bytes> kept_;
};

// A peer that keeps its window shut answers each probe, and keeps the connection however long it
// waits; one that vanished answers none, and is given up on as one that leaves data unanswered is.
TEST(TcpConnectionTest, GivesUpOnAPeerThatVanishedWithItsWindowShut) {
  EXPECT_EQ(ShutWindow().Run(24h, /*answered=*/true), std::nullopt);
  const std::optional<Duration> lasted = ShutWindow().Run(24h, /*answered=*/false);
  ASSERT_TRUE(lasted) << "still probing after a day";
  EXPECT_LT(*lasted, 10min);
}

}  // namespace
}  // namespace kestrune::ipstack
