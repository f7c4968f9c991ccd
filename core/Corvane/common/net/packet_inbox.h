// The datagrams that wait to be read from a packet stream that is fed from memory, such as answers
// that other tasks produce. Any task may put; one reads at a time. Once closed, what is unread is
// dropped, puts fail and a waiting read wakes with the closed-connection error.
#pragma once

#include <deque>
#include <mutex>

#include "core/runtime/pipe_deadline.h"
#include "core/runtime/stream.h"

namespace kestrune {

class PacketInbox {
 public:
  // More than `limit` unread datagrams are dropped.
  explicit PacketInbox(size_t limit) : limit_(limit) {}

  Status Put(ByteView payload, const NetAddr& from);
  // Waits, under the read deadline, for the oldest datagram.
  Result<Packet> Read();
  void Close();
  void SetReadDeadline(TimePoint deadline);

 private:
  const size_t limit_;
  std::mutex mutex_;
  Condition changed_;
  PipeDeadline read_deadline_;
  std::deque<Packet> packets_;
  bool closed_ = false;
};

}  // namespace kestrune
