#include "platform/windows/owner_only.h"

#include "platform/windows/system_headers.h"
// After the system headers.
#include <sddl.h>

#include <memory>
#include <mutex>
#include <optional>

#include "platform/windows/windows_error.h"

namespace kestrune::platform {

Result<std::wstring> OwnSid(TOKEN_INFORMATION_CLASS which) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return Fail(LastWindowsError());
  DWORD size = 0;
  GetTokenInformation(token, which, nullptr, 0, &size);
  auto information = std::make_unique<std::byte[]>(size);
  const bool read = GetTokenInformation(token, which, information.get(), size, &size);
  const DWORD code = GetLastError();
  CloseHandle(token);
  if (!read) return Fail(WindowsError(code));
  // TOKEN_USER and TOKEN_OWNER both begin with the SID.
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(*reinterpret_cast<PSID*>(information.get()), &text)) {
    return Fail(LastWindowsError());
  }
  std::wstring sid(text);
  LocalFree(text);
  return sid;
}

namespace {

Result<SECURITY_ATTRIBUTES> Make(bool folder) {
  const std::wstring sid = TRY(OwnSid(TokenUser), "read the current user");
  // The user first, whom IsOwnerOnly takes the first entry for.
  const std::wstring inherited = folder ? L"OICI" : L"";
  const std::wstring rule =
      L"D:P(A;" + inherited + L";FA;;;" + sid + L")(A;" + inherited + L";FA;;;SY)";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(rule.c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    return Fail(LastWindowsError());
  }
  return SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
}

}  // namespace

Result<SECURITY_ATTRIBUTES*> OwnerOnlyAttributes(bool folder) {
  static std::mutex mutex;
  static std::optional<SECURITY_ATTRIBUTES> made[2];
  const std::lock_guard lock(mutex);
  std::optional<SECURITY_ATTRIBUTES>& attributes = made[folder];
  if (!attributes) attributes = TRY(Make(folder));
  return &*attributes;
}

}  // namespace kestrune::platform
