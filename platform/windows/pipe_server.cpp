// The pipe itself is made by its server, which grants the current user alone; a name of 16 random
// bytes keeps others from making it first.
#include "platform/pipe_server.h"

#include "platform/windows/system_headers.h"

#include "platform/windows/windows_error.h"
#include "platform/windows_text/pipe_names.h"

namespace kestrune::platform {

Result<std::unique_ptr<PipeAddress>> PipeAddress::Make(std::string_view name) {
  return std::unique_ptr<PipeAddress>(new PipeAddress(TRY(FullPipeName(name))));
}

PipeAddress::~PipeAddress() = default;

Result<int64_t> PipePeerProcessId(intptr_t handle) {
  ULONG pid = 0;
  if (!GetNamedPipeClientProcessId(reinterpret_cast<HANDLE>(handle), &pid)) {
    return Fail(LastWindowsError());
  }
  return pid;
}

bool PipePeerGone(intptr_t handle) {
  DWORD available = 0;
  return !PeekNamedPipe(reinterpret_cast<HANDLE>(handle), nullptr, 0, nullptr, &available,
                        nullptr) &&
         GetLastError() == ERROR_BROKEN_PIPE;
}

}  // namespace kestrune::platform
