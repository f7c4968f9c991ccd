// Remembers exactly which tokens (salts, nonces) were seen in the recent past. Any task may call.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <unordered_set>

#include "base/bytes.h"
#include "base/clock.h"

namespace kestrune {

class ReplayFilter {
 public:
  explicit ReplayFilter(Duration memory) : memory_(memory) {}

  // False for a token that is still remembered.
  bool Admit(ByteView token) {
    const std::lock_guard lock(mutex_);
    for (const TimePoint now = Now(); !by_age_.empty() && by_age_.front().first < now;) {
      seen_.erase(seen_.find(*by_age_.front().second));
      by_age_.pop_front();
    }
    const auto [entry, fresh] = seen_.emplace(AsText(token));
    if (fresh) by_age_.emplace_back(After(memory_), &*entry);
    return fresh;
  }

 private:
  const Duration memory_;
  std::mutex mutex_;
  std::unordered_set<std::string> seen_;
  std::deque<std::pair<TimePoint, const std::string*>> by_age_;
};

}  // namespace kestrune
