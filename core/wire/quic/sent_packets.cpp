#include "core/wire/quic/sent_packets.h"

#include <algorithm>

namespace kestrune::quic {

void SentPackets::emplace(uint64_t number, SentPacket&& packet) {
  if (end_ - begin_ == slots_.size()) Grow();
  Entry& entry = slot(end_);
  entry.first = number;
  entry.second = std::move(packet);
  kept_[Index(end_)] = true;
  end_++;
  size_++;
}

SentPackets::iterator SentPackets::lower_bound(uint64_t number) {
  uint64_t low = begin_, high = end_;
  while (low < high) {
    const uint64_t middle = low + (high - low) / 2;
    if (slot(middle).first < number) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return {this, NextKept(low)};
}

SentPackets::iterator SentPackets::erase(iterator it) {
  // Its frames' room stays for the packet that takes the place next.
  slot(it.at_).second.frames.clear();
  kept_[Index(it.at_)] = false;
  size_--;
  while (begin_ < end_ && !kept_[Index(begin_)]) begin_++;
  return {this, NextKept(it.at_ + 1)};
}

void SentPackets::clear() {
  for (uint64_t at = begin_; at < end_; ++at) slot(at).second.frames.clear();
  begin_ = end_ = 0;
  size_ = 0;
  kept_.assign(kept_.size(), false);
}

uint64_t SentPackets::NextKept(uint64_t at) const {
  while (at < end_ && !kept_[Index(at)]) at++;
  return std::min(at, end_);
}

void SentPackets::Grow() {
  std::vector<Entry> slots(std::max<size_t>(64, 2 * slots_.size()));
  std::vector<bool> kept(slots.size());
  const size_t mask = slots.size() - 1;
  for (uint64_t at = begin_; at < end_; ++at) {
    slots[at & mask] = std::move(slot(at));
    kept[at & mask] = kept_[Index(at)];
  }
  slots_ = std::move(slots);
  kept_ = std::move(kept);
}

}  // namespace kestrune::quic
