// Per-packet records indexed by packet number, for packets sent in ascending order. Lookup,
// insertion and dropping old packets take constant time.
#pragma once

#include "core/Corvane/transport/tuic/congestion_v2/ring_buffer.h"
#include "core/wire/quic/congestion.h"

namespace kestrune::tuic::congestion_v2 {

template <typename T>
class PacketNumberQueue {
 public:
  explicit PacketNumberQueue(size_t capacity = 256) : entries_(capacity) {}

  // Refused unless `number` lies beyond every number already held.
  bool Emplace(quic::PacketNumber number, T value) {
    if (number == quic::kNoPacket) return false;
    if (present_ == 0) {
      entries_.clear();
      entries_.push_back({true, std::move(value)});
      present_ = 1;
      first_ = number;
      return true;
    }
    const quic::PacketNumber last = first_ + static_cast<int64_t>(entries_.size()) - 1;
    if (number <= last) return false;
    for (quic::PacketNumber skipped = last + 1; skipped < number; ++skipped) {
      entries_.push_back({false, T{}});
    }
    entries_.push_back({true, std::move(value)});
    ++present_;
    return true;
  }

  T* Find(quic::PacketNumber number) {
    if (number == quic::kNoPacket || present_ == 0 || number < first_) return nullptr;
    const auto offset = static_cast<uint64_t>(number - first_);
    if (offset >= entries_.size()) return nullptr;
    Entry& entry = entries_.at(offset);
    return entry.present ? &entry.value : nullptr;
  }

  bool Remove(quic::PacketNumber number) {
    if (Find(number) == nullptr) return false;
    Entry& entry = entries_.at(static_cast<size_t>(number - first_));
    entry.present = false;
    entry.value = T{};
    --present_;
    if (number == first_) DropLeadingAbsent();
    return true;
  }

  // Forgets every packet below `number`.
  void RemoveUpTo(quic::PacketNumber number) {
    while (!entries_.empty() && first_ != quic::kNoPacket && first_ < number) {
      if (entries_.front().present) --present_;
      entries_.pop_front();
      ++first_;
    }
    DropLeadingAbsent();
  }

  size_t present() const { return present_; }
  quic::PacketNumber first() const { return first_; }

 private:
  struct Entry {
    bool present = false;
    T value{};
  };

  void DropLeadingAbsent() {
    while (!entries_.empty() && !entries_.front().present) {
      entries_.pop_front();
      ++first_;
    }
    if (entries_.empty()) first_ = quic::kNoPacket;
  }

  RingBuffer<Entry> entries_;
  size_t present_ = 0;
  quic::PacketNumber first_ = quic::kNoPacket;
};

}  // namespace kestrune::tuic::congestion_v2
