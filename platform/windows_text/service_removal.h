// How a service of the Windows service manager is taken away. Windows deletes a service only once
// it has stopped and no program holds it open; until then it stays marked for deletion, and
// installing it again fails. So the removal asks it to stop and waits for that, deletes it, lets
// go of it and waits for the service manager to forget it, each wait within its bound, and is a
// success only when the service is gone. The calls go through `ServiceRemovalCalls`, which the
// service manager answers, and which a test plays.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "base/result.h"

namespace kestrune::platform {

class ServiceRemovalCalls {
 public:
  virtual ~ServiceRemovalCalls() = default;
  // Asks the service to stop. It may refuse, as one that is not running or is stopping already
  // does: what counts is whether it stops.
  virtual void Stop() = 0;
  // Whether it has stopped; nothing when the service manager would not tell.
  virtual std::optional<bool> Stopped() = 0;
  // Marks it for deletion; one that is marked already counts as marked.
  virtual Status Delete() = 0;
  // Closes this side's hold on the service, which would keep it from being deleted.
  virtual void Release() = 0;
  // Whether the service manager still knows the service by its name.
  virtual bool Exists() = 0;
  virtual void Wait(std::chrono::milliseconds time) = 0;
};

inline constexpr std::chrono::milliseconds kServiceStopPatience{20'000};
inline constexpr std::chrono::milliseconds kServiceDeletionPatience{5'000};

Status RemoveService(std::string_view name, ServiceRemovalCalls& calls);

}  // namespace kestrune::platform
