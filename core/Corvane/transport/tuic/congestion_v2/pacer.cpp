#include "core/Corvane/transport/tuic/congestion_v2/pacer.h"

#include <algorithm>

namespace kestrune::tuic::congestion_v2 {

namespace {
constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kMinWait = 1'000'000;
constexpr int64_t kMaxBudget = (int64_t{1} << 62) - 1;
}  // namespace

int64_t Pacer::Rate() const { return std::max<int64_t>(bandwidth_(), 1); }

ByteCount Pacer::MaxBurst() const {
  return std::max(10 * max_datagram_size_, quic::MulDivSaturated(Rate(), burst_interval_, kSecond));
}

ByteCount Pacer::Budget(int64_t now) const {
  if (last_sent_time_ == 0) return MaxBurst();
  int64_t budget = quic::MulDivSaturated(Rate(), now - last_sent_time_, kSecond);
  budget = budget > kMaxBudget - budget_at_last_sent_ ? kMaxBudget : budget + budget_at_last_sent_;
  return std::min(budget, MaxBurst());
}

void Pacer::SentPacket(int64_t sent_time, ByteCount bytes) {
  const ByteCount budget = Budget(sent_time);
  budget_at_last_sent_ = bytes > budget ? 0 : budget - bytes;
  last_sent_time_ = sent_time;
}

int64_t Pacer::TimeUntilSend() const {
  if (budget_at_last_sent_ >= max_datagram_size_) return 0;
  const int64_t missing = max_datagram_size_ - budget_at_last_sent_;
  const int64_t rate = Rate();
  const int64_t wait = quic::MulDivSaturated(missing, kSecond, rate) +
                       (static_cast<__int128>(missing) * kSecond % rate != 0 ? 1 : 0);
  return last_sent_time_ + std::max(kMinWait, wait);
}

}  // namespace kestrune::tuic::congestion_v2
