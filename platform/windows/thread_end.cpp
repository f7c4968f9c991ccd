#include "platform/thread_end.h"

#include <utility>
#include <vector>

#include "platform/windows/system_headers.h"

namespace kestrune::platform {
namespace {

using Cleanups = std::vector<std::pair<void (*)(void*), void*>>;

// Fiber storage: the system calls this with the thread's value as the thread ends, after the C
// runtime's thread storage has been released.
void NTAPI RunCleanups(void* cleanups) {
  const auto* list = static_cast<Cleanups*>(cleanups);
  if (list == nullptr) return;
  for (const auto& [cleanup, data] : *list) cleanup(data);
  delete list;
}

DWORD Slot() {
  static const DWORD slot = FlsAlloc(RunCleanups);
  return slot;
}

}  // namespace

void AtThreadEnd(void (*cleanup)(void*), void* data) {
  auto* list = static_cast<Cleanups*>(FlsGetValue(Slot()));
  if (list == nullptr) {
    list = new Cleanups;
    FlsSetValue(Slot(), list);
  }
  list->emplace_back(cleanup, data);
}

bool ThreadLocalsDestroyedInPlace() { return false; }

}  // namespace kestrune::platform
