#include "platform/files.h"

#include "platform/windows/system_headers.h"
// After the system headers.
#include <aclapi.h>
#include <sddl.h>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "base/scope_exit.h"
#include "platform/random.h"
#include "platform/windows/owner_only.h"
#include "platform/windows/remove_tree.h"
#include "platform/windows/windows_error.h"
#include "platform/windows_text/system_account_access.h"

namespace kestrune::platform {
namespace {

namespace fs = std::filesystem;

Failure SystemFailure(std::string_view operation, const fs::path& path,
                      DWORD code = GetLastError()) {
  return Fail("{} {}: {}", operation, path.string(), WindowsError(code));
}

struct Handle {
  HANDLE handle;
  ~Handle() { Close(); }
  void Close() {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(std::exchange(handle, INVALID_HANDLE_VALUE));
  }
};

// Removes what earlier writes of the file moved aside, where nothing maps it any longer.
void RemoveReplaced(const fs::path& path) {
  fs::path pattern = path;
  pattern += ".replaced-*";
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    DeleteFileW((path.parent_path() / found.cFileName).c_str());
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

// Gives the system's code of a failure. A file that is mapped into memory, as an open database is,
// can't be replaced, but it can be renamed: it is moved aside for the new one, and removed once
// nothing maps it.
DWORD MoveIntoPlace(const fs::path& from, const fs::path& to) {
  RemoveReplaced(to);
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return ERROR_SUCCESS;
  }
  const DWORD refused = GetLastError();
  const DWORD attributes = GetFileAttributesW(to.c_str());
  if ((refused != ERROR_ACCESS_DENIED && refused != ERROR_USER_MAPPED_FILE) ||
      attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return refused;
  }
  fs::path aside = to;
  aside += fmt::format(".replaced-{:016x}", FastRandom());
  if (!MoveFileExW(to.c_str(), aside.c_str(), MOVEFILE_WRITE_THROUGH)) return refused;
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) {
    const DWORD code = GetLastError();
    MoveFileExW(aside.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH);
    return code;
  }
  DeleteFileW(aside.c_str());
  return ERROR_SUCCESS;
}

}  // namespace

Result<std::string> ReadFile(const fs::path& path, size_t limit) {
  const Handle file{CreateFileW(path.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (file.handle == INVALID_HANDLE_VALUE) return SystemFailure("open", path);

  LARGE_INTEGER size{};
  const size_t expected =
      GetFileSizeEx(file.handle, &size) ? static_cast<size_t>(size.QuadPart) : 0;
  std::string content(std::min(expected, limit) + 1, '\0');
  for (size_t filled = 0;;) {
    if (filled == content.size()) content.resize(filled + std::max<size_t>(filled / 2, 4096));
    DWORD count = 0;
    const DWORD wanted = static_cast<DWORD>(std::min<size_t>(content.size() - filled, 1 << 30));
    if (!::ReadFile(file.handle, content.data() + filled, wanted, &count, nullptr)) {
      return SystemFailure("read", path);
    }
    filled += count;
    if (filled > limit) return Fail("read {}: {}", path.string(), Error(kErrFileTooLarge));
    if (count == 0) {
      content.resize(filled);
      return content;
    }
  }
}

Status WriteFile(const fs::path& path, std::string_view content) {
  const fs::path folder = path.has_parent_path() ? path.parent_path() : ".";
  TRY(MakeFolders(folder));
  SECURITY_ATTRIBUTES* const owner_only = TRY(OwnerOnlyAttributesIn(folder, false));
  const fs::path beside = folder / fmt::format(".writing-{:016x}", FastRandom());
  {
    Handle file{CreateFileW(beside.c_str(), GENERIC_WRITE, 0, owner_only, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (file.handle == INVALID_HANDLE_VALUE) return SystemFailure("open", path);
    const Status written = [&]() -> Status {
      while (!content.empty()) {
        DWORD count = 0;
        const DWORD wanted = static_cast<DWORD>(std::min<size_t>(content.size(), 1 << 30));
        if (!::WriteFile(file.handle, content.data(), wanted, &count, nullptr)) {
          return SystemFailure("write", path);
        }
        content.remove_prefix(count);
      }
      if (!FlushFileBuffers(file.handle)) return SystemFailure("sync", path);
      return {};
    }();
    if (!written) {
      file.Close();
      DeleteFileW(beside.c_str());
      return written;
    }
  }
  if (const DWORD code = MoveIntoPlace(beside, path); code != ERROR_SUCCESS) {
    DeleteFileW(beside.c_str());
    return SystemFailure("rename", path, code);
  }
  return {};
}

Status CreateEmptyFile(const fs::path& path) {
  const fs::path folder = path.has_parent_path() ? path.parent_path() : ".";
  TRY(MakeFolders(folder));
  SECURITY_ATTRIBUTES* const owner_only = TRY(OwnerOnlyAttributesIn(folder, false));
  // Shared, so that another process that opens the file the moment it appears is not refused:
  // SQLite takes a refused file that exists for one that it may only read, and opens it so.
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  const Handle file{CreateFileW(path.c_str(), GENERIC_WRITE, share, owner_only, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (file.handle == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) {
    return SystemFailure("open", path);
  }
  return {};
}

Result<fs::path> SetAside(const fs::path& path) {
  for (int number = 1;; ++number) {
    const fs::path aside = fmt::format("{}.damaged-{}", path.string(), number);
    if (MoveFileExW(path.c_str(), aside.c_str(), 0)) return aside;
    const DWORD code = GetLastError();
    if (code != ERROR_ALREADY_EXISTS && code != ERROR_FILE_EXISTS) {
      return SystemFailure("rename", path, code);
    }
  }
}

namespace {

// The entry that a path names, a link or junction itself and never what it leads to. Without the
// right to delete shared, nobody can move it away, or another entry into its place, while it is
// held.
HANDLE OpenEntry(const fs::path& path, DWORD access, DWORD share) {
  return CreateFileW(path.c_str(), access | SYNCHRONIZE, share, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// The names in a folder that the caller holds, read through a handle of that folder.
Result<std::vector<std::wstring>> ListFolder(const fs::path& path) {
  const Handle folder{
      OpenEntry(path, FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)};
  if (folder.handle == INVALID_HANDLE_VALUE) return SystemFailure("list", path);
  std::vector<std::wstring> names;
  std::vector<LONGLONG> buffer(8192);
  for (FILE_INFO_BY_HANDLE_CLASS kind = FileFullDirectoryRestartInfo;
       GetFileInformationByHandleEx(folder.handle, kind, buffer.data(),
                                    static_cast<DWORD>(buffer.size() * sizeof(LONGLONG)));
       kind = FileFullDirectoryInfo) {
    for (auto* entry = reinterpret_cast<const FILE_FULL_DIR_INFO*>(buffer.data());;
         entry = reinterpret_cast<const FILE_FULL_DIR_INFO*>(
             reinterpret_cast<const std::byte*>(entry) + entry->NextEntryOffset)) {
      const std::wstring_view name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") names.emplace_back(name);
      if (entry->NextEntryOffset == 0) break;
    }
  }
  if (const DWORD code = GetLastError(); code != ERROR_NO_MORE_FILES) {
    return SystemFailure("list", path, code);
  }
  return names;
}

}  // namespace

// A reparse point, a junction or a link, is removed as the entry that it is: the system's removal
// of a folder takes away the junction and leaves its target. The library's own walk has no notion
// of them and would take one for a plain folder, to empty what it leads to, which for a core run
// by the system's account could be any folder that a user points a junction at. So each entry is
// held from the look at what it is until it is gone: it is listed and removed through that hold,
// and its entries are looked at below it, never by a path that another could have turned aside.
Status RemoveTree(const fs::path& path, const EntryAttributes& attributes_of) {
  const Handle entry{
      OpenEntry(path, DELETE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE)};
  if (entry.handle == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return {};
    return SystemFailure("remove", path, code);
  }
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(entry.handle, &information)) {
    return SystemFailure("remove", path);
  }
  const DWORD attributes = attributes_of(path, information.dwFileAttributes);
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    for (const std::wstring& name : TRY(ListFolder(path))) {
      TRY(RemoveTree(path / name, attributes_of));
    }
  }
  // It goes as the hold is let go; a folder must be empty by now.
  FILE_DISPOSITION_INFO disposition{.DeleteFile = TRUE};
  if (!SetFileInformationByHandle(entry.handle, FileDispositionInfo, &disposition,
                                  sizeof(disposition))) {
    return SystemFailure("remove", path);
  }
  return {};
}

Status RemoveAll(const fs::path& path) {
  return RemoveTree(path, [](const fs::path&, DWORD attributes) { return attributes; });
}

namespace {

// An entry of a tree whose lists are renewed, held as RemoveTree holds one. Its list is set on it
// alone: the system's own way passes a folder's list on to what it holds by paths, junctions and
// all.
class HeldEntry final : public AccessEntry {
 public:
  static Result<std::unique_ptr<AccessEntry>> Hold(const fs::path& path) {
    auto held = std::unique_ptr<HeldEntry>(new HeldEntry(path));
    if (const DWORD code = held->refused_; code != ERROR_SUCCESS) {
      if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ||
          code == ERROR_ACCESS_DENIED) {
        return nullptr;
      }
      return SystemFailure("renew the access of", path, code);
    }
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(held->entry_.handle, &information)) {
      return SystemFailure("renew the access of", path);
    }
    held->attributes_ = information.dwFileAttributes;
    return held;
  }

  bool IsLink() const override { return (attributes_ & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }
  bool IsFolder() const override { return (attributes_ & FILE_ATTRIBUTE_DIRECTORY) != 0; }

  std::optional<std::string> Access() override {
    DWORD size = 0;
    GetKernelObjectSecurity(entry_.handle, DACL_SECURITY_INFORMATION, nullptr, 0, &size);
    std::vector<std::byte> descriptor(size);
    if (size == 0 || !GetKernelObjectSecurity(entry_.handle, DACL_SECURITY_INFORMATION,
                                              descriptor.data(), size, &size)) {
      return std::nullopt;
    }
    return AccessListText(descriptor.data());
  }

  Status SetAccess(const std::string& access) override {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(Wide(access).c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
      return SystemFailure("renew the access of", path_);
    }
    const ScopeExit free_descriptor([&] { LocalFree(descriptor); });
    if (!SetKernelObjectSecurity(entry_.handle, DACL_SECURITY_INFORMATION, descriptor)) {
      return SystemFailure("renew the access of", path_);
    }
    return {};
  }

  Result<std::vector<std::string>> Names() override {
    std::vector<std::string> names;
    for (const std::wstring& name : TRY(ListFolder(path_))) names.push_back(Narrow(name));
    return names;
  }

  Result<std::unique_ptr<AccessEntry>> Open(const std::string& name) override {
    return Hold(path_ / PathOfText(name));
  }

 private:
  explicit HeldEntry(fs::path path)
      : path_(std::move(path)),
        entry_{OpenEntry(path_, READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE)},
        refused_(entry_.handle == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS) {}

  const fs::path path_;
  const Handle entry_;
  const DWORD refused_;
  DWORD attributes_ = 0;
};

}  // namespace

Status RenewOwnerOnlyAccess(const fs::path& folder) {
  const std::wstring own = TRY(OwnSid(TokenUser), "read the current user");
  PSID user = nullptr;
  if (!ConvertStringSidToSidW(own.c_str(), &user)) return Fail(LastWindowsError());
  const ScopeExit free_user([&] { LocalFree(user); });
  // In the list's own words, which name some accounts by short names of their own.
  const IsUser is_user = [&](std::string_view account) {
    PSID sid = nullptr;
    if (!ConvertStringSidToSidW(Wide(account).c_str(), &sid)) return false;
    const bool same = EqualSid(sid, user);
    LocalFree(sid);
    return same;
  };
  const std::unique_ptr<AccessEntry> held = TRY(HeldEntry::Hold(folder));
  if (held == nullptr) return {};
  return GrantSystemAccount(*held, is_user);
}

Status MakeFolders(const fs::path& path) {
  std::error_code ignored;
  if (fs::is_directory(path, ignored)) return {};
  if (path.has_parent_path() && path.parent_path() != path) TRY(MakeFolders(path.parent_path()));
  SECURITY_ATTRIBUTES* const owner_only =
      TRY(OwnerOnlyAttributesIn(path.has_parent_path() ? path.parent_path() : ".", true));
  if (CreateDirectoryW(path.c_str(), owner_only)) return {};
  const DWORD code = GetLastError();
  // Someone else may have made it meanwhile.
  if (fs::is_directory(path, ignored)) return {};
  return SystemFailure("mkdir", path, code == ERROR_ALREADY_EXISTS ? ERROR_DIRECTORY : code);
}

Status RestrictToOwner(const fs::path& path) {
  std::error_code ignored;
  SECURITY_ATTRIBUTES* const owner_only = TRY(OwnerOnlyAttributes(fs::is_directory(path, ignored)));
  BOOL present = FALSE, defaulted = FALSE;
  ACL* access = nullptr;
  GetSecurityDescriptorDacl(owner_only->lpSecurityDescriptor, &present, &access, &defaulted);
  std::wstring name = path.wstring();
  const DWORD code = SetNamedSecurityInfoW(
      name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      nullptr, nullptr, access, nullptr);
  if (code != ERROR_SUCCESS) return SystemFailure("restrict", path, code);
  return {};
}

Result<bool> IsOwnerOnly(const fs::path& path) {
  ACL* access = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD code = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                           nullptr, nullptr, &access, nullptr, &descriptor);
  if (code != ERROR_SUCCESS) return SystemFailure("read the access of", path, code);
  const ScopeExit free_descriptor([&] { LocalFree(descriptor); });
  // Without a list everyone may do everything.
  if (access == nullptr) return false;

  SECURITY_ATTRIBUTES* const owner_only = TRY(OwnerOnlyAttributes(false));
  BOOL present = FALSE, defaulted = FALSE;
  ACL* ours = nullptr;
  GetSecurityDescriptorDacl(owner_only->lpSecurityDescriptor, &present, &ours, &defaulted);
  ACCESS_ALLOWED_ACE* own = nullptr;
  GetAce(ours, 0, reinterpret_cast<void**>(&own));
  // The system itself may read anything anyway.
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID system = nullptr;
  AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &system);
  const ScopeExit free_system([&] { FreeSid(system); });
  for (DWORD index = 0; index < access->AceCount; ++index) {
    ACE_HEADER* entry = nullptr;
    if (!GetAce(access, index, reinterpret_cast<void**>(&entry))) return false;
    if (entry->AceType == ACCESS_DENIED_ACE_TYPE) continue;
    if (entry->AceType != ACCESS_ALLOWED_ACE_TYPE) return false;
    void* const sid = &reinterpret_cast<ACCESS_ALLOWED_ACE*>(entry)->SidStart;
    if (!EqualSid(sid, &own->SidStart) && !EqualSid(sid, system)) return false;
  }
  return true;
}

// Access is the files' and folders' lists of rights, which they take from the folder above.
fs::perms CreationMask() { return fs::perms::none; }

Result<fs::path> ExecutablePath() {
  std::wstring path(MAX_PATH, L'\0');
  while (true) {
    const DWORD size = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (size == 0) return SystemFailure("find", "the program");
    if (size < path.size()) {
      path.resize(size);
      return fs::path(path);
    }
    path.resize(path.size() * 2);
  }
}

}  // namespace kestrune::platform
