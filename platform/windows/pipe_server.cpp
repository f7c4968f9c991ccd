// The pipe itself is made by its server, which grants the current user alone; a name of 16 random
// bytes keeps others from making it first.
#include "platform/pipe_server.h"

#include "platform/windows/system_headers.h"
// After the system headers.
#include <aclapi.h>
#include <sddl.h>

#include "base/scope_exit.h"
#include "platform/windows/owner_only.h"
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

bool PipeServedByOwnUser(intptr_t handle) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(reinterpret_cast<HANDLE>(handle), SE_KERNEL_OBJECT,
                      OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                      &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  const ScopeExit free_descriptor([&] { LocalFree(descriptor); });
  if (IsWellKnownSid(owner, WinBuiltinAdministratorsSid) ||
      IsWellKnownSid(owner, WinLocalSystemSid)) {
    return true;
  }
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(owner, &text)) return false;
  const std::wstring sid(text);
  LocalFree(text);
  // What this process makes gets the token's owner, which is its user unless it is elevated.
  return sid == OwnSid(TokenUser).value_or(L"") || sid == OwnSid(TokenOwner).value_or(L"");
}

}  // namespace kestrune::platform
