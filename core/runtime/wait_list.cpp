/*
 * Links entries that the waiters own, so queueing allocates nothing.
 */
#include "core/runtime/wait_list.h"

namespace kestrune {

void WaitList::Add(Entry& entry) {
  entry.previous = last_;
  entry.next = nullptr;
  entry.listed = true;
  (last_ != nullptr ? last_->next : first_) = &entry;
  last_ = &entry;
}

void WaitList::Remove(Entry& entry) {
  if (!entry.listed) return;
  (entry.previous != nullptr ? entry.previous->next : first_) = entry.next;
  (entry.next != nullptr ? entry.next->previous : last_) = entry.previous;
  entry.listed = false;
}

void WaitList::Wait(std::unique_lock<std::mutex>& lock, TimePoint deadline) {
  Entry entry;
  Add(entry);
  lock.unlock();
  entry.sleeper->Park(deadline);
  lock.lock();
  // After a deadline or a stray return the entry is still listed, and it dies with this frame;
  // after a wake this does nothing.
  Remove(entry);
}

void WaitList::WakeFirst() {
  if (empty()) return;
  Entry& entry = *first_;
  // Off the list before the wake, so WakeAll comes to an end.
  Remove(entry);
  entry.sleeper->Wake();
}

void WaitList::WakeAll() {
  while (!empty()) WakeFirst();
}

}  // namespace kestrune
