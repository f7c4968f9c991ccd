/*
 * Builds the access lists that keep files, folders and pipes to one account and the system's, and
 * reads back the lists and accounts already there. A SID read from a process token goes as text
 * into a rule, which Make turns into a descriptor and AttributesFor caches by account and kind.
 * The reading functions turn a descriptor into text, which OwnerOnlyAttributesIn uses to choose
 * the account for something made in an existing folder.
 */
#include "platform/windows/owner_only.h"

#include "platform/windows/system_headers.h"
// After the system headers.
#include <aclapi.h>
#include <sddl.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/scope_exit.h"
#include "platform/windows/windows_error.h"
#include "platform/windows_text/system_account_access.h"

namespace kestrune::platform {

namespace {

Result<std::wstring> SidOf(HANDLE token, TOKEN_INFORMATION_CLASS which) {
  DWORD size = 0;
  // Called without a buffer just to learn the size. Should that fail to give one, size stays 0 and
  // the second call reports the error.
  GetTokenInformation(token, which, nullptr, 0, &size);
  auto information = std::make_unique<std::byte[]>(size);
  if (!GetTokenInformation(token, which, information.get(), size, &size)) {
    return Fail(LastWindowsError());
  }
  // TOKEN_USER and TOKEN_OWNER both begin with the SID.
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(*reinterpret_cast<PSID*>(information.get()), &text)) {
    return Fail(LastWindowsError());
  }
  std::wstring sid(text);
  LocalFree(text);
  return sid;
}

}  // namespace

Result<std::wstring> OwnSid(TOKEN_INFORMATION_CLASS which) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return Fail(LastWindowsError());
  const ScopeExit close_token([&] { CloseHandle(token); });
  return SidOf(token, which);
}

Result<std::wstring> UserSidOf(DWORD process) {
  const HANDLE held = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process);
  if (held == nullptr) return Fail(LastWindowsError());
  const ScopeExit close_process([&] { CloseHandle(held); });
  HANDLE token = nullptr;
  if (!OpenProcessToken(held, TOKEN_QUERY, &token)) return Fail(LastWindowsError());
  // Scope exits run in reverse, so the token closes before the process.
  const ScopeExit close_token([&] { CloseHandle(token); });
  return SidOf(token, TokenUser);
}

// Compares SIDs in binary form, since one account can be written in two ways: for the SID
// "S-1-5-18" the account "SY" matches too. An account that can't be converted matches nothing.
std::function<bool(std::string_view)> IsAccount(const std::wstring& sid) {
  PSID converted = nullptr;
  if (!ConvertStringSidToSidW(sid.c_str(), &converted)) {
    return [](std::string_view) { return false; };
  }
  // std::function needs a callable that can be copied, so the copies share the SID, and the last
  // one to go frees it.
  const std::shared_ptr<void> user(converted, LocalFree);
  return [user](std::string_view account) {
    PSID named = nullptr;
    if (!ConvertStringSidToSidW(Wide(account).c_str(), &named)) return false;
    const bool same = EqualSid(named, user.get());
    LocalFree(named);
    return same;
  };
}

namespace {

Result<SECURITY_ATTRIBUTES> Make(const std::wstring& account, bool folder) {
  // The user first, whom IsOwnerOnly takes the first entry for.
  const std::wstring inherited = folder ? L"OICI" : L"";
  // P keeps the parent's entries out, FA grants full access, and OICI passes the entry on to files
  // and folders within. For account S and a folder this gives D:P(A;OICI;FA;;;S)(A;OICI;FA;;;SY);
  // for a file the second field is empty.
  const std::wstring rule =
      L"D:P(A;" + inherited + L";FA;;;" + account + L")(A;" + inherited + L";FA;;;SY)";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(rule.c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    return Fail(LastWindowsError());
  }
  // The descriptor isn't freed here: the attributes point to it, and AttributesFor keeps them.
  // FALSE keeps child processes from inheriting a handle opened with them.
  return SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
}

// Made once for each account, and kept for the whole process.
Result<SECURITY_ATTRIBUTES*> AttributesFor(const std::wstring& account, bool folder) {
  // The lock covers Make as well, so two threads don't build the same entry twice.
  static std::mutex mutex;
  static std::map<std::pair<std::wstring, bool>, SECURITY_ATTRIBUTES> made;
  const std::lock_guard lock(mutex);
  const auto key = std::make_pair(account, folder);
  auto found = made.find(key);
  // A failed Make returns before anything is inserted, so a later call tries again. Map entries
  // don't move when others are added, which keeps the returned pointers valid.
  if (found == made.end()) found = made.emplace(key, TRY(Make(account, folder))).first;
  return &found->second;
}

}  // namespace

std::optional<std::string> AccessListText(PSECURITY_DESCRIPTOR descriptor) {
  wchar_t* text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(
          descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
    return std::nullopt;
  }
  std::string access = Narrow(text);
  LocalFree(text);
  return access;
}

std::optional<std::string> AccessListOf(const std::filesystem::path& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // The system allocates the descriptor, and the caller has to release it with LocalFree, once the
  // text is made.
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::optional<std::string> access = AccessListText(descriptor);
  LocalFree(descriptor);
  return access;
}

std::optional<std::string> AccessListOfEntry(HANDLE entry) {
  DWORD size = 0;
  GetKernelObjectSecurity(entry, DACL_SECURITY_INFORMATION, nullptr, 0, &size);
  std::vector<std::byte> descriptor(size);
  // A size of 0 means that the first call couldn't read the list at all. If the list grows between
  // the calls, the second fails and the result is nothing.
  if (size == 0 ||
      !GetKernelObjectSecurity(entry, DACL_SECURITY_INFORMATION, descriptor.data(), size, &size)) {
    return std::nullopt;
  }
  return AccessListText(descriptor.data());
}

Result<SECURITY_ATTRIBUTES*> OwnerOnlyAttributes(bool folder) {
  return AttributesFor(TRY(OwnSid(TokenUser), "read the current user"), folder);
}

Result<SECURITY_ATTRIBUTES*> OwnerOnlyAttributesIn(const std::filesystem::path& parent,
                                                   bool folder) {
  const std::wstring own = TRY(OwnSid(TokenUser), "read the current user");
  // A parent whose list can't be read is passed on as an empty list, not as an error.
  const std::string account = OwnerOnlyAccount(Narrow(own), AccessListOf(parent).value_or(""));
  return AttributesFor(Wide(account), folder);
}

}  // namespace kestrune::platform
