// The packets of one level that are in flight or wait for their acknowledgement, by number. Their
// numbers only grow, so they lie in order in a ring, which takes no allocation a packet as a tree
// did; a packet taken from among the others leaves a gap that goes once those before it have.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "base/clock.h"

namespace kestrune::quic {

// What a sent packet carried that must be sent again if it is lost.
struct SentFrame {
  enum Kind : uint8_t {
    kCrypto,
    kStream,
    kMaxData,
    kMaxStreamData,
    kMaxStreamsBidi,
    kMaxStreamsUni,
    kResetStream,
    kStopSending,
    kHandshakeDone,
    kNewConnectionId,
    kRetireConnectionId,
    kAck,
  };
  Kind kind;
  bool fin = false;
  uint64_t id = 0;  // stream id, or sequence number, or the ACK's largest
  uint64_t offset = 0;
  uint64_t length = 0;
};

struct SentPacket {
  TimePoint time{};
  uint32_t size = 0;
  bool ack_eliciting = false;
  bool in_flight = false;
  bool mtu_probe = false;
  bool zero_rtt = false;
  // Most packets carry an ACK and a frame or two.
  boost::container::small_vector<SentFrame, 3> frames;
};

class SentPackets {
 public:
  using Entry = std::pair<uint64_t, SentPacket>;

  // Visits the packets that are kept, in the order of their numbers.
  class iterator {
   public:
    Entry& operator*() const { return owner_->slot(at_); }
    Entry* operator->() const { return &owner_->slot(at_); }
    iterator& operator++() {
      at_ = owner_->NextKept(at_ + 1);
      return *this;
    }
    bool operator==(const iterator& other) const { return at_ == other.at_; }

   private:
    friend class SentPackets;
    iterator(SentPackets* owner, uint64_t at) : owner_(owner), at_(at) {}
    SentPackets* owner_;
    uint64_t at_;  // the position, counted from the first packet ever kept
  };

  // `number` is above those of all the packets kept before.
  void emplace(uint64_t number, SentPacket&& packet);
  iterator begin() { return {this, begin_}; }
  iterator end() { return {this, end_}; }
  // The first packet kept whose number is `number` or above.
  iterator lower_bound(uint64_t number);
  // Gives the packet after it.
  iterator erase(iterator it);
  void clear();
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  size_t Index(uint64_t at) const { return static_cast<size_t>(at) & (slots_.size() - 1); }
  Entry& slot(uint64_t at) { return slots_[Index(at)]; }
  uint64_t NextKept(uint64_t at) const;
  // Twice the room, each packet at the place that its position now takes.
  void Grow();

  std::vector<Entry> slots_;  // a power of two of them
  std::vector<bool> kept_;
  uint64_t begin_ = 0;  // the position of the first packet kept, or end_
  uint64_t end_ = 0;    // the position that the next packet takes
  size_t size_ = 0;
};

}  // namespace kestrune::quic
