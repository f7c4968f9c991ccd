// What the core tells the app unasked: delay results, loaded providers, geo updates, new
// connections and, between "startLog" and "stopLog", the log. It hooks into the engine for good.
#pragma once

#include "core/link/batcher.h"
#include "core/link/link.h"

namespace kestrune::methods {

// The outcome of a delay test. A delay of 0 stands for a failure, and is written as -1.
Value DelayRecord(std::string_view url, std::string_view name, uint16_t delay);

class Events {
 public:
  explicit Events(link::Link& link);

  void AddTo(link::MethodTable& table);

 private:
  void PostPriority(std::string_view type, Value data);
  void StartLog();
  void StopLog();

  link::Batcher batcher_;
  Mutex log_lock_;
  std::unique_ptr<TaskGroup> log_forwarder_;
};

}  // namespace kestrune::methods
