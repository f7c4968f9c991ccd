// How many more segments a session can take from its peer, which its data and ack segments tell as
// their window: kReceiveWindow, less the segments that its reader has yet to finish and those that
// wait for an earlier one. The session's lock guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

namespace kestrune::mieru {

inline constexpr uint16_t kReceiveWindow = 4096;

class ReceiveWindow {
 public:
  // A segment of `size` bytes went to the reader; an empty one holds no room.
  void Queue(size_t size);
  // The reader took `size` bytes, oldest first.
  void Consume(size_t size);
  // The reader has gone, and what it left unread with it.
  void Clear() { sizes_.clear(); }

  size_t queued() const { return sizes_.size(); }
  // With `waiting` segments held for an earlier one.
  uint16_t Room(size_t waiting = 0) const;

 private:
  std::deque<uint32_t> sizes_;  // what is left of each queued segment, oldest first
};

}  // namespace kestrune::mieru
