#include "core/runtime/sync.h"

#include <array>
#include <stdexcept>

#include "base/scope_exit.h"

namespace kestrune {

Status Semaphore::Acquire(const Context& ctx) {
  if (TryAcquire()) return {};
  WaitList::Entry entry;
  const CancelHook hook(ctx, [&] { entry.sleeper->Wake(); });
  std::unique_lock lock(mutex_);
  if (permits_ > 0) {
    --permits_;
    return {};
  }
  // Release hands its permit over by taking the entry off the list.
  for (waiters_.Add(entry); entry.listed;) {
    if (ctx.IsDone()) {
      waiters_.Remove(entry);
      return ctx.Check();
    }
    lock.unlock();
    entry.sleeper->Park(ctx.deadline());
    lock.lock();
  }
  return {};
}

bool Semaphore::TryAcquire() {
  std::lock_guard lock(mutex_);
  if (permits_ == 0) return false;
  --permits_;
  return true;
}

void Semaphore::Release() {
  std::lock_guard lock(mutex_);
  if (waiters_.empty()) {
    ++permits_;
  } else {
    waiters_.WakeFirst();
  }
}

void RwLock::lock() {
  turn_.lock();
  std::unique_lock lock(mutex_);
  while (readers_ > 0) writer_.Wait(lock);
}

void RwLock::lock_shared() {
  std::lock_guard turn(turn_);
  std::lock_guard lock(mutex_);
  ++readers_;
}

void RwLock::unlock_shared() {
  std::lock_guard lock(mutex_);
  if (--readers_ == 0) writer_.WakeAll();
}

void Condition::NotifyAll() {
  std::lock_guard lock(mutex_);
  waiters_.WakeAll();
}

void Condition::Enlist(WaitList::Entry& entry) {
  std::lock_guard lock(mutex_);
  waiters_.Add(entry);
}

void Condition::Delist(WaitList::Entry& entry) {
  std::lock_guard lock(mutex_);
  waiters_.Remove(entry);
}

Result<size_t> WaitAny(const Context& ctx, std::initializer_list<Waitable*> sources) {
  std::array<WaitList::Entry, 8> entries;
  if (sources.size() > entries.size()) throw std::length_error("WaitAny: too many sources");
  Sleeper& sleeper = Sleeper::Current();
  const CancelHook hook(ctx, [&] { sleeper.Wake(); });

  while (true) {
    size_t enlisted = 0;
    ScopeExit delist([&] {
      for (size_t i = 0; i < enlisted; ++i) {
        Waitable& source = *sources.begin()[i];
        std::lock_guard lock(source.mutex_);
        source.waiters_.Remove(entries[i]);
      }
    });
    for (Waitable* source : sources) {
      std::lock_guard lock(source->mutex_);
      if (source->IsReadyLocked()) return enlisted;
      source->waiters_.Add(entries[enlisted++]);
    }
    TRY(ctx.Check());
    sleeper.Park(ctx.deadline());
  }
}

void Event::Set() {
  std::lock_guard lock(mutex_);
  set_ = true;
  waiters_.WakeAll();
}

void Event::Reset() {
  std::lock_guard lock(mutex_);
  set_ = false;
}

Status Event::Wait(const Context& ctx) {
  TRY(WaitAny(ctx, {this}));
  return {};
}

}  // namespace kestrune
