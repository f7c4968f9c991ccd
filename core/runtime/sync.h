// Locks and signals that put the task to sleep instead of its loop. Any task or thread may use
// them. A std::mutex remains right for bookkeeping that never waits while it is held.
#pragma once

#include <initializer_list>
#include <mutex>

#include "core/runtime/context.h"
#include "core/runtime/wait_list.h"

namespace kestrune {

// Permits are handed over in order of arrival.
class Semaphore {
 public:
  explicit Semaphore(size_t permits) : permits_(permits) {}

  Status Acquire(const Context& ctx = {});
  bool TryAcquire();
  void Release();

 private:
  std::mutex mutex_;
  WaitList waiters_;
  size_t permits_;
};

// A fair lock that may be held across waits. Works with std::lock_guard and std::unique_lock.
class Mutex {
 public:
  void lock() { (void)permit_.Acquire(); }
  bool try_lock() { return permit_.TryAcquire(); }
  void unlock() { permit_.Release(); }
  // Gives up when the context ends. Adopt the lock with std::adopt_lock.
  Status Lock(const Context& ctx) { return permit_.Acquire(ctx); }

 private:
  Semaphore permit_{1};
};

// A waiting writer holds off new readers, so a reader must not lock twice.
class RwLock {
 public:
  void lock();
  void unlock() { turn_.unlock(); }
  void lock_shared();
  void unlock_shared();

 private:
  Mutex turn_;
  std::mutex mutex_;
  WaitList writer_;
  size_t readers_ = 0;
};

// Waits for a change of state that a lock guards. The lock is a std::unique_lock of a std::mutex or
// of a Mutex; it is released while the task sleeps.
class Condition {
 public:
  // Until `ready()` holds, or fails with the context's error.
  template <typename Lock, typename Predicate>
  Status Wait(Lock& lock, const Context& ctx, Predicate ready) {
    if (ready()) return {};
    const CancelHook hook(ctx, [&sleeper = Sleeper::Current()] { sleeper.Wake(); });
    while (!ready()) {
      TRY(ctx.Check());
      WaitOnce(lock, ctx.deadline());
    }
    return {};
  }

  template <typename Lock, typename Predicate>
  void Wait(Lock& lock, Predicate ready) {
    while (!ready()) WaitOnce(lock, kNoDeadline);
  }

  // Until notified, until the deadline, or for no reason: the caller loops. A stream whose deadline
  // can move waits like this, and notifies when it moves.
  template <typename Lock>
  void WaitOnce(Lock& lock, TimePoint deadline) {
    WaitList::Entry entry;
    Enlist(entry);
    lock.unlock();
    entry.sleeper->Park(deadline);
    Delist(entry);
    lock.lock();
  }

  // Call it with the lock held when a woken waiter may destroy the condition.
  void NotifyAll();

 private:
  void Enlist(WaitList::Entry& entry);
  void Delist(WaitList::Entry& entry);

  std::mutex mutex_;
  WaitList waiters_;
};

// Something that WaitAny can wait for: an Event, or a Channel to receive from.
class Waitable {
 protected:
  virtual ~Waitable() = default;
  virtual bool IsReadyLocked() const = 0;

  mutable std::mutex mutex_;
  WaitList waiters_;

 private:
  friend Result<size_t> WaitAny(const Context&, std::initializer_list<Waitable*>);
};

// The position of the first source that is ready. Nothing is consumed: follow it with TryReceive.
Result<size_t> WaitAny(const Context& ctx, std::initializer_list<Waitable*> sources);

// A flag that tasks can wait for. It stays set until Reset.
class Event final : public Waitable {
 public:
  void Set();
  void Reset();
  void Wait() { (void)Wait(Context()); }
  Status Wait(const Context& ctx);

 private:
  bool IsReadyLocked() const override { return set_; }

  bool set_ = false;
};

}  // namespace kestrune
