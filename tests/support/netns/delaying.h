// A layer under a socket that hands on each datagram `delay` after it arrived, give or take up to a
// tenth of that, so that a link between namespaces has a round trip of its own and some datagrams
// overtake others.
#pragma once

#include <deque>
#include <mutex>

#include "core/runtime/stream_layer.h"
#include "core/runtime/sync.h"
#include "core/runtime/task_group.h"
#include "platform/random.h"

namespace kestrune::test {

class Delaying final : public PacketStreamWrapper {
 public:
  Delaying(PacketStreamPtr inner, Duration delay)
      : PacketStreamWrapper(std::move(inner)), delay_(delay) {
    tasks_.Spawn([this] {
      for (;;) {
        auto packet = inner_->ReadPacket();
        const std::lock_guard lock(mutex_);
        if (!packet) {
          failure_ = packet.error();
          arrived_.NotifyAll();
          return;
        }
        const Duration jitter(
            platform::RandomBelow(static_cast<uint64_t>(delay_.count() / 10) + 1));
        const TimePoint due = Now() + delay_ + jitter;
        auto at = queue_.end();
        while (at != queue_.begin() && std::prev(at)->first > due) --at;
        queue_.emplace(at, due, std::move(*packet));
        arrived_.NotifyAll();
      }
    });
  }
  ~Delaying() override {
    inner_->Close();
    tasks_.Close();
  }

  Result<Packet> ReadPacket() override {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!queue_.empty() && queue_.front().first <= Now()) {
        Packet packet = std::move(queue_.front().second);
        queue_.pop_front();
        return packet;
      }
      if (queue_.empty() && failure_) return Fail(*failure_);
      arrived_.WaitOnce(lock, queue_.empty() ? kNoDeadline : queue_.front().first);
    }
  }
  void Close() override {
    inner_->Close();
    const std::lock_guard lock(mutex_);
    arrived_.NotifyAll();
  }

 private:
  const Duration delay_;
  std::mutex mutex_;
  Condition arrived_;
  std::deque<std::pair<TimePoint, Packet>> queue_;
  std::optional<Error> failure_;
  TaskGroup tasks_;
};

}  // namespace kestrune::test
