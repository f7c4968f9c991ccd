// Every controller driven over a simulated bottleneck: a queue of bounded size in front of a link
// of fixed rate, a fixed propagation delay and random loss, one acknowledgement per packet.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <random>

#include "core/Corvane/transport/hysteria/congestion/brutal.h"
#include "core/Corvane/transport/tuic/congestion/bbr_sender.h"
#include "core/Corvane/transport/tuic/congestion/cubic_sender.h"
#include "core/Corvane/transport/tuic/congestion_v2/bbr_sender.h"
#include "core/Corvane/transport/tuic/congestion_v2/brutal_sender.h"

namespace kestrune::tuic {
namespace {

using quic::ByteCount;
using quic::CongestionControllerPtr;
using quic::PacketNumber;

constexpr ByteCount kPacket = 1200;
constexpr int64_t kMs = 1'000'000;

struct LinkShape {
  int64_t rate = 10'000'000;  // bytes per second at the bottleneck
  int64_t rtt = 20 * kMs;     // propagation, both ways together
  double queue_bdp = 1.0;     // queue size in bandwidth-delay products
  double loss = 0;            // random loss before the queue
  double reorder = 0;         // share of acknowledgements held back by a quarter RTT
};

struct RunResult {
  double goodput = 0;  // bytes per second acknowledged over the second half of the run
  uint64_t sent = 0;
  uint64_t lost = 0;
};

class SimulatedLink {
 public:
  explicit SimulatedLink(LinkShape shape) : shape_(shape), random_(7) {}

  // Sends for `seconds` of simulated time; `swap_at` (if not 0) replaces the controller then.
  RunResult Run(CongestionControllerPtr controller, double seconds,
                const std::function<CongestionControllerPtr()>& replacement = {},
                double swap_at = 0) {
    install(controller);
    const int64_t start = 1'000 * kMs;  // the clock's zero means unset: start later
    const int64_t end = start + static_cast<int64_t>(seconds * 1e9);
    const int64_t half = start + (end - start) / 2;
    int64_t now = start;
    bool swapped = false;
    ByteCount acked_after_half = 0;
    RunResult result;
    for (int steps = 0; now < end && steps < 50'000'000; ++steps) {
      if (replacement && !swapped && now >= start + static_cast<int64_t>(swap_at * 1e9)) {
        controller = replacement();
        install(controller);
        swapped = true;
      }
      // Deliver every acknowledgement that has arrived.
      while (!acks_.empty() && acks_.begin()->first <= now) {
        const auto [at, number] = *acks_.begin();
        acks_.erase(acks_.begin());
        acked_after_half += Acknowledge(*controller, at, number, at >= half);
      }
      const bool window_open = controller->CanSend(in_flight_);
      if (window_open && controller->HasPacingBudget(quic::FromNanos(now))) {
        Send(*controller, now, result);
        continue;
      }
      if (acks_.empty() && !window_open) {
        // Nothing will be acknowledged: the probe timer fires and two probes go out regardless.
        now += std::max<int64_t>(2 * rtt_.smoothed().count(), 10 * kMs);
        Send(*controller, now, result);
        Send(*controller, now, result);
        continue;
      }
      int64_t next = acks_.empty() ? end : acks_.begin()->first;
      if (window_open) {
        const int64_t paced = quic::ToNanos(controller->TimeUntilSend(in_flight_));
        next = std::min(next, std::max(paced, now + 1000));
      }
      now = std::max(next, now + 1);
    }
    result.goodput = static_cast<double>(acked_after_half) / ((end - half) / 1e9);
    result.lost = lost_;
    return result;
  }

 private:
  void install(const CongestionControllerPtr& controller) {
    controller->SetRttStats(&rtt_);
    controller->SetMaxDatagramSize(kPacket);
  }

  void Send(quic::CongestionController& controller, int64_t now, RunResult& result) {
    const PacketNumber number = next_number_++;
    in_flight_ += kPacket;
    controller.OnPacketSent(quic::FromNanos(now), in_flight_, number, kPacket, true);
    outstanding_[number] = now;
    ++result.sent;
    std::uniform_real_distribution<double> chance(0, 1);
    if (chance(random_) < shape_.loss) return dropped();
    const int64_t serialize = kPacket * 1'000'000'000 / shape_.rate;
    const int64_t queue_limit =
        static_cast<int64_t>(shape_.queue_bdp * static_cast<double>(shape_.rtt));
    const int64_t begin = std::max(now + shape_.rtt / 2, link_free_);
    if (begin - (now + shape_.rtt / 2) > queue_limit) return dropped();
    link_free_ = begin + serialize;
    int64_t ack_at = link_free_ + shape_.rtt / 2;
    if (chance(random_) < shape_.reorder) ack_at += shape_.rtt / 4;
    acks_.emplace(ack_at, number);
  }
  void dropped() {}

  ByteCount Acknowledge(quic::CongestionController& controller, int64_t now, PacketNumber number,
                        bool counted) {
    const auto sent = outstanding_.find(number);
    if (sent == outstanding_.end()) return 0;
    const ByteCount prior = in_flight_;
    rtt_.Update(Duration(now - sent->second), Duration::zero());
    outstanding_.erase(sent);
    std::vector<quic::LostPacket> lost;
    // Packet threshold 3: older packets still outstanding are lost.
    while (!outstanding_.empty() && outstanding_.begin()->first + 3 <= number) {
      lost.push_back({outstanding_.begin()->first, kPacket});
      outstanding_.erase(outstanding_.begin());
    }
    const std::vector<quic::AckedPacket> acked = {{number, kPacket, {}}};
    in_flight_ -= kPacket * static_cast<ByteCount>(1 + lost.size());
    lost_ += lost.size();
    controller.MaybeExitSlowStart();
    for (const auto& packet : lost)
      controller.OnCongestionEvent(packet.number, packet.bytes, prior);
    controller.OnPacketAcked(number, kPacket, prior, quic::FromNanos(now));
    controller.OnCongestionEventEx(prior, quic::FromNanos(now), acked, lost);
    return counted ? kPacket : 0;
  }

  LinkShape shape_;
  std::mt19937_64 random_;
  quic::RttStats rtt_;
  std::multimap<int64_t, PacketNumber> acks_;
  std::map<PacketNumber, int64_t> outstanding_;
  PacketNumber next_number_ = 0;
  ByteCount in_flight_ = 0;
  int64_t link_free_ = 0;
  uint64_t lost_ = 0;
};

struct Kind {
  const char* name;
  std::function<CongestionControllerPtr()> make;
};

const std::vector<Kind>& Kinds() {
  static const std::vector<Kind> kinds = {
      {"cubic",
       [] {
         return std::make_unique<congestion::CubicSender>(false, kPacket, 32 * kPacket,
                                                          20000 * kPacket);
       }},
      {"new_reno",
       [] {
         return std::make_unique<congestion::CubicSender>(true, kPacket, 32 * kPacket,
                                                          20000 * kPacket);
       }},
      {"bbr_corvane_v1",
       [] { return std::make_unique<congestion::BbrSender>(kPacket, 32 * 1280, 12'800'000); }},
      {"bbr standard",
       [] {
         return std::make_unique<congestion_v2::BbrSender>(kPacket, 32 * kPacket, 20000 * kPacket,
                                                           "standard");
       }},
      {"bbr conservative",
       [] {
         return std::make_unique<congestion_v2::BbrSender>(kPacket, 32 * kPacket, 20000 * kPacket,
                                                           "conservative");
       }},
      {"bbr aggressive",
       [] {
         return std::make_unique<congestion_v2::BbrSender>(kPacket, 32 * kPacket, 20000 * kPacket,
                                                           "aggressive");
       }},
      {"brutal", [] { return congestion_v2::BrutalSender::New(8'000'000); }},
      {"hysteria brutal", [] { return hysteria::congestion::NewBrutalSender(8'000'000); }},
  };
  return kinds;
}

TEST(CongestionOnALink, EveryControllerFillsAnIdleLink) {
  for (const Kind& kind : Kinds()) {
    SimulatedLink link({});
    const RunResult result = link.Run(kind.make(), 8);
    // Brutal is asked for 8 MB/s of the 10; the others find the link's rate themselves.
    const double floor = std::string_view(kind.name).find("brutal") != std::string_view::npos
                             ? 0.9 * 8e6
                             : 0.8 * 10e6;
    EXPECT_GE(result.goodput, floor) << kind.name;
    EXPECT_LE(result.goodput, 10.01e6) << kind.name;
    // A controller that fills the link by overrunning its queue is no controller. The older BBR
    // reacts to loss only through its rounds, and loses more; its floor once sat above its ceiling
    // and nine packets in ten were lost.
    const bool older_bbr = std::string_view(kind.name) == "bbr_corvane_v1";
    EXPECT_LT(result.lost, result.sent / (older_bbr ? 2 : 10)) << kind.name;
  }
}

TEST(CongestionOnALink, BrutalHoldsItsRateUnderLossWhileNewRenoBacksOff) {
  LinkShape lossy;
  lossy.loss = 0.03;
  lossy.reorder = 0.05;
  const double brutal =
      SimulatedLink(lossy).Run(congestion_v2::BrutalSender::New(5'000'000), 8).goodput;
  const double reno = SimulatedLink(lossy)
                          .Run(std::make_unique<congestion::CubicSender>(
                                   true, kPacket, 32 * kPacket, 20000 * kPacket),
                               8)
                          .goodput;
  EXPECT_GE(brutal, 0.9 * 5e6);
  EXPECT_LT(reno, 0.5 * 5e6);
  EXPECT_GT(reno, 0);
}

TEST(CongestionOnALink, EveryControllerKeepsMovingUnderLossAndReordering) {
  LinkShape lossy;
  lossy.loss = 0.05;
  lossy.reorder = 0.1;
  for (const Kind& kind : Kinds()) {
    const RunResult result = SimulatedLink(lossy).Run(kind.make(), 4);
    EXPECT_GT(result.goodput, 100'000) << kind.name;
    EXPECT_GT(result.lost, 0u) << kind.name;
  }
}

TEST(CongestionOnALink, AControllerReplacedMidFlowTakesOverItsPredecessorsPackets) {
  // Each kind replaces the one before it, so that each is both old and new once.
  const auto& kinds = Kinds();
  for (size_t i = 0; i < kinds.size(); ++i) {
    const Kind& first = kinds[i];
    const Kind& second = kinds[(i + 1) % kinds.size()];
    const RunResult result = SimulatedLink({}).Run(first.make(), 4, second.make, 1.0);
    EXPECT_GT(result.goodput, 0.5 * 8e6) << first.name << " then " << second.name;
  }
}

}  // namespace
}  // namespace kestrune::tuic
