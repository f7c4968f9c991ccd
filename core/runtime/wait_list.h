// The one way to wait, which the locks, channels and sockets are made of. Use those instead.
#pragma once

#include <mutex>

#include "base/clock.h"

namespace kestrune {

// A task or a plain thread, as something that can sleep and be woken. A wake-up that comes before
// Park is kept, so none is lost; Park may also return for no reason, so callers loop on their own
// condition.
class Sleeper {
 public:
  static Sleeper& Current();

  virtual void Park(TimePoint deadline) = 0;
  // From any thread, while something (the lock of a WaitList) keeps the sleeper from ending.
  virtual void Wake() = 0;

 protected:
  ~Sleeper() = default;
};

// Sleepers in order of arrival. Every call needs the std::mutex of the list's owner.
class WaitList {
 public:
  struct Entry {
    Sleeper* sleeper = &Sleeper::Current();
    Entry* previous = nullptr;
    Entry* next = nullptr;
    bool listed = false;
  };

  bool empty() const { return first_ == nullptr; }
  void Add(Entry& entry);
  void Remove(Entry& entry);

  // Sleeps with the lock released, until woken or until the deadline.
  void Wait(std::unique_lock<std::mutex>& lock, TimePoint deadline = kNoDeadline);
  // These take the entries off the list.
  void WakeFirst();
  void WakeAll();

 private:
  Entry* first_ = nullptr;
  Entry* last_ = nullptr;
};

}  // namespace kestrune
