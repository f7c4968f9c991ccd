#include "tests/support/port_claim.h"

#include <fmt/format.h>
#include <windows.h>

namespace kestrune::test {

// A named mutex of the session, held by a handle that is never closed.
bool ClaimPortName(uint16_t port) {
  const std::string name = fmt::format("Local\\kestrune-test-port-{}", port);
  HANDLE mutex = CreateMutexA(nullptr, FALSE, name.c_str());
  if (mutex == nullptr) return false;
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    return false;
  }
  return true;
}

}  // namespace kestrune::test
