// The pipe itself is made by its server, which grants the current user alone; a name of 16 random
// bytes keeps others from making it first. The system's account is let in afterwards.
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

// The pipe's access list is shared by all its ends, and the server's own end is out of reach, so it
// is changed through a connection of its own, which the server sees come and go.
Status PipeAddress::AdmitSystem() const {
  const HANDLE pipe =
      CreateFileW(Wide(path_).c_str(), READ_CONTROL | WRITE_DAC, 0, nullptr, OPEN_EXISTING,
                  SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return Fail(LastWindowsError().Wrap("open " + path_));
  const ScopeExit close([pipe] { CloseHandle(pipe); });
  ACL* access = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (const DWORD code = GetSecurityInfo(pipe, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                         nullptr, &access, nullptr, &descriptor);
      code != ERROR_SUCCESS) {
    return Fail(WindowsError(code).Wrap("read the access of " + path_));
  }
  const ScopeExit free_descriptor([descriptor] { LocalFree(descriptor); });
  BYTE system[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof(system);
  if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &size)) {
    return Fail(LastWindowsError());
  }
  EXPLICIT_ACCESS_W entry{.grfAccessPermissions = FILE_GENERIC_READ | FILE_GENERIC_WRITE,
                          .grfAccessMode = GRANT_ACCESS};
  BuildTrusteeWithSidW(&entry.Trustee, system);
  ACL* wider = nullptr;
  if (const DWORD code = SetEntriesInAclW(1, &entry, access, &wider); code != ERROR_SUCCESS) {
    return Fail(WindowsError(code));
  }
  const ScopeExit free_wider([wider] { LocalFree(wider); });
  if (const DWORD code = SetSecurityInfo(
          pipe, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
          nullptr, nullptr, wider, nullptr);
      code != ERROR_SUCCESS) {
    return Fail(WindowsError(code).Wrap("admit the system to " + path_));
  }
  return {};
}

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
