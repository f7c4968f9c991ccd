// Following the log from inside the process.
#pragma once

#include <optional>
#include <string>

#include "core/Corvane/log/level.h"
#include "core/runtime/channel.h"

namespace kestrune::log {

struct Event {
  LogLevel level = LogLevel::kInfo;
  std::string payload;
};

// Receives entries in order for as long as it exists. A reader that falls thousands of entries
// behind misses the newer ones: it never holds up those who log.
class Subscription {
 public:
  // Entries of `lowest` and above, whatever the current level; with none, those that the current
  // level lets through.
  explicit Subscription(std::optional<LogLevel> lowest = LogLevel::kDebug);
  ~Subscription();

  Channel<Event>& events() { return events_; }
  const std::optional<LogLevel>& lowest() const { return lowest_; }

 private:
  const std::optional<LogLevel> lowest_;
  Channel<Event> events_;
};

}  // namespace kestrune::log
