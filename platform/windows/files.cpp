#include "platform/files.h"

#include "platform/windows/system_headers.h"
// After the system headers.
#include <aclapi.h>
#include <sddl.h>

#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/scope_exit.h"
#include "platform/random.h"
#include "platform/windows/owner_only.h"
#include "platform/windows/remove_tree.h"
#include "platform/windows/way_folder.h"
#include "platform/windows/windows_error.h"
#include "platform/windows_text/device_names.h"
#include "platform/windows_text/link_free_way.h"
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

// The entry that a path names, a link or junction itself and never what it leads to. Without the
// right to delete shared, nobody can move it away, or another entry into its place, while it is
// held.
HANDLE OpenEntry(const fs::path& path, DWORD access, DWORD share) {
  return CreateFileW(path.c_str(), access | SYNCHRONIZE, share, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// What an entry is, read through its hold.
Result<DWORD> AttributesOf(HANDLE entry, const fs::path& path) {
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(entry, &information)) return SystemFailure("open", path);
  return information.dwFileAttributes;
}

Status MakeFoldersFollowingLinks(const fs::path& path) {
  std::error_code ignored;
  if (fs::is_directory(path, ignored)) return {};
  if (path.has_parent_path() && path.parent_path() != path) {
    TRY(MakeFoldersFollowingLinks(path.parent_path()));
  }
  SECURITY_ATTRIBUTES* const owner_only =
      TRY(OwnerOnlyAttributesIn(path.has_parent_path() ? path.parent_path() : ".", true));
  if (CreateDirectoryW(path.c_str(), owner_only)) return {};
  const DWORD code = GetLastError();
  // Someone else may have made it meanwhile.
  if (fs::is_directory(path, ignored)) return {};
  return SystemFailure("mkdir", path, code == ERROR_ALREADY_EXISTS ? ERROR_DIRECTORY : code);
}

// A folder on the way down from the support folder, held as the entry that it is.
class WayFolder final : public WayEntry {
 public:
  static Result<std::unique_ptr<WayEntry>> Hold(const fs::path& path) {
    auto held = std::unique_ptr<WayFolder>(new WayFolder(path));
    if (held->entry_.handle == INVALID_HANDLE_VALUE) return SystemFailure("open", path);
    held->attributes_ = TRY(AttributesOf(held->entry_.handle, path));
    return held;
  }

  bool IsLink() const override { return (attributes_ & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }

  Result<std::unique_ptr<WayEntry>> Open(const std::string& name, bool make) override {
    const fs::path path = path_ / PathOfText(name);
    // Made in a folder that is held, so that it lies where it was asked for; where something is
    // there already, the hold below tells what.
    if (make && !CreateDirectoryW(path.c_str(), TRY(OwnerOnlyAttributesIn(path_, true))) &&
        GetLastError() != ERROR_ALREADY_EXISTS) {
      return SystemFailure("mkdir", path);
    }
    return Hold(path);
  }

  std::string Path() const override { return path_.string(); }

 private:
  explicit WayFolder(fs::path path)
      : path_(std::move(path)),
        // With a right to its content, as the system counts a hold only then.
        entry_{OpenEntry(path_, FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE)} {}

  const fs::path path_;
  const Handle entry_;
  DWORD attributes_ = 0;
};

std::mutex support_mutex;
fs::path support_folder;

bool SameName(const fs::path& one, const fs::path& other) {
  const std::wstring& a = one.native();
  const std::wstring& b = other.native();
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// The folders from the support folder down to `folder`, held, where this process follows no
// links there and `folder` lies in it; with `make`, those missing are made on the way, in any
// process. Elsewhere nothing is held.
struct Way {
  HeldWay held;
  // Whether the last entry too must be opened as what it is, and refused if it is a link.
  bool link_free = false;
};

Result<Way> HoldWayTo(const fs::path& folder, bool make) {
  const fs::path support = [] {
    const std::lock_guard lock(support_mutex);
    return support_folder;
  }();
  std::vector<std::string> names;
  bool inside = !support.empty();
  if (inside) {
    const fs::path top = support.lexically_normal(), path = folder.lexically_normal();
    auto at = path.begin();
    for (const fs::path& part : top) {
      if (part.empty()) continue;
      while (at != path.end() && at->empty()) ++at;
      if (at == path.end() || !SameName(part, *at)) {
        inside = false;
        break;
      }
      ++at;
    }
    for (; inside && at != path.end(); ++at) {
      if (!at->empty()) names.push_back(Narrow(at->wstring()));
    }
  }
  const std::string own =
      inside ? Narrow(TRY(OwnSid(TokenUser), "read the current user")) : std::string();
  if (!inside || !FollowsNoLinks(own)) {
    if (make) TRY(MakeFoldersFollowingLinks(folder));
    return Way{};
  }
  const OpenTop top = [&]() -> Result<std::unique_ptr<WayEntry>> {
    if (make) TRY(MakeFoldersFollowingLinks(support));
    return HoldWayFolder(support);
  };
  return Way{TRY(HoldWay(own, top, names, make)), true};
}

fs::path FolderOf(const fs::path& path) {
  return path.has_parent_path() ? path.parent_path() : ".";
}

// Opens the last entry of a way as the entry that it is, where a link there must not be followed.
DWORD LastEntryFlags(const Way& way) {
  return way.link_free ? FILE_FLAG_OPEN_REPARSE_POINT : FILE_ATTRIBUTE_NORMAL;
}

// Fails where the last entry of a link-free way, held, is a link after all.
Status CheckLastEntry(const Way& way, HANDLE entry, const fs::path& path) {
  if (!way.link_free) return {};
  if ((TRY(AttributesOf(entry, path)) & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return Fail("open {}: {}", path.string(), Error(kErrLinkOnTheWay));
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<WayEntry>> HoldWayFolder(const fs::path& folder) {
  return WayFolder::Hold(folder);
}

bool NamesDevice(std::string_view path) { return NamesWindowsDevice(path); }

void SetSupportFolder(const fs::path& folder) {
  const std::lock_guard lock(support_mutex);
  std::error_code ignored;
  support_folder = folder.empty() ? fs::path() : fs::absolute(folder, ignored);
}

Result<std::string> ReadFile(const fs::path& path, size_t limit) {
  const Way way = TRY(HoldWayTo(FolderOf(path), false));
  const Handle file{CreateFileW(path.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, LastEntryFlags(way), nullptr)};
  if (file.handle == INVALID_HANDLE_VALUE) return SystemFailure("open", path);
  TRY(CheckLastEntry(way, file.handle, path));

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
  const fs::path folder = FolderOf(path);
  // The new file is made and renamed in place of the old entry, a link itself where there is one:
  // only the folders on the way need a look.
  const Way way = TRY(HoldWayTo(folder, true));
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
  const fs::path folder = FolderOf(path);
  const Way way = TRY(HoldWayTo(folder, true));
  SECURITY_ATTRIBUTES* const owner_only = TRY(OwnerOnlyAttributesIn(folder, false));
  // Shared, so that another process that opens the file the moment it appears is not refused:
  // SQLite takes a refused file that exists for one that it may only read, and opens it so.
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  const Handle file{CreateFileW(path.c_str(), GENERIC_WRITE, share, owner_only, CREATE_NEW,
                                LastEntryFlags(way), nullptr)};
  if (file.handle == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) {
    return SystemFailure("open", path);
  }
  // One that was there already is taken as it is only where it is no link.
  if (file.handle == INVALID_HANDLE_VALUE && way.link_free) {
    const Handle found{OpenEntry(path, FILE_READ_ATTRIBUTES, share)};
    if (found.handle == INVALID_HANDLE_VALUE) return SystemFailure("open", path);
    TRY(CheckLastEntry(way, found.handle, path));
  }
  return {};
}

namespace {

// The way, and the file at its end, held; SQLite's own opening shares reading and writing.
class HeldPath final : public PathHold {
 public:
  Way way;
  Handle file{INVALID_HANDLE_VALUE};
};

}  // namespace

Result<std::unique_ptr<PathHold>> HoldPath(const fs::path& path) {
  auto held = std::make_unique<HeldPath>();
  held->way = TRY(HoldWayTo(FolderOf(path), false));
  if (!held->way.link_free) return held;
  held->file.handle =
      OpenEntry(path, FILE_READ_DATA | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE);
  if (held->file.handle == INVALID_HANDLE_VALUE) return SystemFailure("open", path);
  TRY(CheckLastEntry(held->way, held->file.handle, path));
  // The files that SQLite keeps beside a database it opens by their paths when it needs them, and
  // removes: those already there are looked at, though not held, which would keep them.
  for (const std::string_view suffix : {"-wal", "-journal"}) {
    fs::path beside = path;
    beside += suffix;
    const Handle found{OpenEntry(beside, FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)};
    if (found.handle != INVALID_HANDLE_VALUE) TRY(CheckLastEntry(held->way, found.handle, beside));
  }
  return held;
}

Result<fs::path> SetAside(const fs::path& path) {
  const Way way = TRY(HoldWayTo(FolderOf(path), false));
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
  const Result<Way> way = HoldWayTo(FolderOf(path), false);
  if (!way) return way.error().Is(kErrNotExist) ? Status() : Fail(way.error());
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

  std::optional<std::string> Access() override { return AccessListOfEntry(entry_.handle); }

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
  const IsUser is_user = IsAccount(TRY(OwnSid(TokenUser), "read the current user"));
  const std::unique_ptr<AccessEntry> held = TRY(HeldEntry::Hold(folder));
  if (held == nullptr) return {};
  return GrantSystemAccount(*held, is_user);
}

Status MayTakeSupportFolder(const fs::path& folder, int64_t app) {
  const std::string own = Narrow(TRY(OwnSid(TokenUser), "read the current user"));
  if (!FollowsNoLinks(own)) return {};
  // The app's user, as the system knows the process at the other end of the pipe.
  const Result<std::wstring> user = UserSidOf(static_cast<DWORD>(app));
  if (!user) return Fail("home {}: read the app's user: {}", folder.string(), user.error());
  // Its list as the folder's own, never as that of what a junction there leads to.
  const Handle entry{
      OpenEntry(folder, READ_CONTROL | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE)};
  if (entry.handle == INVALID_HANDLE_VALUE) return SystemFailure("home", folder);
  if ((TRY(AttributesOf(entry.handle, folder)) & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return Fail("home {}: {}", folder.string(), Error(kErrLinkOnTheWay));
  }
  const std::string access = AccessListOfEntry(entry.handle).value_or("");
  if (const Status taken = TakesHome(own, access, IsAccount(*user)); !taken) {
    return Fail("home {}: {}", folder.string(), taken.error());
  }
  return {};
}

Status MakeFolders(const fs::path& path) {
  TRY(HoldWayTo(path, true));
  return {};
}

Status RestrictToOwner(const fs::path& path) {
  const Way way = TRY(HoldWayTo(FolderOf(path), false));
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
