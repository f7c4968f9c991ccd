// A list of functions to tell of a change. Any task may call it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/runtime/task.h"

namespace kestrune {

template <typename T>
class Callback {
 public:
  using Function = std::function<void(const T&)>;
  // The function stays in the list for as long as this is held. A call that has begun runs on.
  using Registration = std::shared_ptr<const Function>;

  [[nodiscard]] Registration Register(Function function) {
    auto registration = std::make_shared<const Function>(std::move(function));
    const std::lock_guard lock(mutex_);
    std::erase_if(functions_, [](const auto& entry) { return entry.expired(); });
    functions_.push_back(registration);
    return registration;
  }

  // Calls each function in a task of its own, and waits for none.
  void Emit(const T& value) {
    const std::lock_guard lock(mutex_);
    for (const auto& entry : functions_) {
      if (entry.expired()) continue;
      Spawn([entry, value] {
        if (const Registration function = entry.lock()) (*function)(value);
      });
    }
  }

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<const Function>> functions_;
};

}  // namespace kestrune
