#include "platform/windows_text/service_removal.h"

#include <functional>

namespace kestrune::platform {
namespace {

constexpr std::chrono::milliseconds kTurn{100};

// Whether `done` came true within `patience`, asking every turn.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds patience,
             ServiceRemovalCalls& calls) {
  for (std::chrono::milliseconds waited{0}; !done(); waited += kTurn) {
    if (waited >= patience) return false;
    calls.Wait(kTurn);
  }
  return true;
}

}  // namespace

Status RemoveService(std::string_view name, ServiceRemovalCalls& calls) {
  calls.Stop();
  // A service manager that can't tell is not waited for.
  const bool stopped =
      WaitFor([&] { return calls.Stopped().value_or(true); }, kServiceStopPatience, calls);
  const Status deleted = calls.Delete();
  calls.Release();
  if (!deleted) return Fail(deleted.error().Wrap(fmt::format("remove the service {}", name)));
  if (!stopped) {
    return Fail("the service {} did not stop: Windows removes it once it has stopped", name);
  }
  if (!WaitFor([&] { return !calls.Exists(); }, kServiceDeletionPatience, calls)) {
    return Fail(
        "the service {} is marked for deletion: Windows removes it once every program that has it "
        "open, such as the Services window, lets it go",
        name);
  }
  return {};
}

}  // namespace kestrune::platform
