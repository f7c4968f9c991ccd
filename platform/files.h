// Whole files, read within a bound and replaced in one step. These calls block: the core runs them
// on its blocking pool. Errors read "<operation> <path>: <cause>" and carry the system's code.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"

namespace kestrune::platform {

inline constexpr ErrorCode kErrFileTooLarge{"file too large"};
inline constexpr size_t kDefaultFileLimit = 256 << 20;
inline constexpr ErrorCode kErrLinkOnTheWay{
    "a link or junction, which the system's account does not follow in a user's folder"};
inline constexpr ErrorCode kErrNotTheAppsHome{
    "not a folder that the app made for its user alone, which the system's account does not take "
    "as its home"};

// The path that UTF-8 text names, as paths are passed about in text. A path made from the
// std::string itself would read it, on Windows, in the locale's code, which is not UTF-8 there.
inline std::filesystem::path PathOfText(std::string_view text) {
  return std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size());
}

// Whether a folder or file on the path, given as text with either slash, is one of the system's
// devices rather than a file, whatever folder it lies in: on Windows one whose name, up to its
// first dot and without the spaces before it, is CON, PRN, AUX, NUL, COM0 to COM9, LPT0 to LPT9
// (or COM and LPT with ¹, ² or ³), CONIN$ or CONOUT$, in any case. Elsewhere none is.
bool NamesDevice(std::string_view path);

// Fails with kErrFileTooLarge beyond `limit` bytes, and with kErrNotExist when there is no file.
Result<std::string> ReadFile(const std::filesystem::path& path, size_t limit = kDefaultFileLimit);

// Writes beside `path`, flushes to the disk and renames, so that a crash leaves the old content or
// the new. Only the owner can read the file. Missing folders are made, owner-only. Where the system
// won't replace a file that is mapped into memory, the old one is first renamed aside, as
// "<name>.replaced-<n>", which a later write removes once nothing maps it.
Status WriteFile(const std::filesystem::path& path, std::string_view content);
inline Status WriteFile(const std::filesystem::path& path, ByteView content) {
  return WriteFile(path, AsText(content));
}

// The permissions that the system takes away from the files and folders that this process makes,
// by the user's choice (the umask); none where it has no such mask.
std::filesystem::perms CreationMask();

// Makes an empty file that only the owner can read, where there is none yet, and its missing
// folders. An empty file has nothing to lose, so this waits for no disk.
Status CreateEmptyFile(const std::filesystem::path& path);

// Renames a file that could not be understood, to the first free name of "<name>.damaged-<n>", so
// that it is not overwritten. Gives the new path.
Result<std::filesystem::path> SetAside(const std::filesystem::path& path);

// Removes the file, or the folder with all that it holds. A link, and on Windows any reparse point
// such as a junction, is removed itself and never entered, so that what it leads to is left as it
// is. A path that isn't there is no error.
Status RemoveAll(const std::filesystem::path& path);

// Makes the folder and those missing above it, owner-only. Existing ones are left as they are.
Status MakeFolders(const std::filesystem::path& path);
// Takes away everyone else's access to an existing file or folder.
Status RestrictToOwner(const std::filesystem::path& path);
// Gives a folder that MakeFolders made, and what it holds, the access that MakeFolders gives now,
// where an earlier version gave less: on Windows the system's account, which the core that the
// helper service starts runs as, is granted beside the user what the user alone was granted. The
// walk enters no link, nor any junction, and leaves anything else as it is. The folder comes last,
// so that once it has its access the call has nothing more to do.
Status RenewOwnerOnlyAccess(const std::filesystem::path& folder);
// Whether nobody but the owner may reach it.
Result<bool> IsOwnerOnly(const std::filesystem::path& path);

// The folder where this process keeps its files, as the app tells the core. The core that the
// helper service starts on Windows runs as the system's account in a folder that its user may
// change: there each routine above goes down to what it works on one folder at a time from this
// one, each held as the entry that it is so that nothing is put in its place meanwhile, and fails
// with kErrLinkOnTheWay at a junction or link on the way, or at one that it would read or open.
// Any other process, and any path elsewhere, follows links as ever.
void SetSupportFolder(const std::filesystem::path& folder);
// Whether this process may take `folder` as its support folder from `app`, the process at the
// other end of the pipe that names it. On Windows a process of the system's account, as the core
// that the helper service starts, takes only a folder whose list is the one that MakeFolders makes
// for the user of that process, and fails with kErrNotTheAppsHome otherwise, or with
// kErrLinkOnTheWay where the folder is a link or junction. Any other process takes any folder.
Status MayTakeSupportFolder(const std::filesystem::path& folder, int64_t app);

// Keeps a file that a library opens by its path itself, as SQLite does, and the folders on its way
// from being replaced while the hold lives, and refuses where SetSupportFolder would. Holds nothing
// where links are followed.
class PathHold {
 public:
  virtual ~PathHold() = default;
};
Result<std::unique_ptr<PathHold>> HoldPath(const std::filesystem::path& path);

// The path of this process's own program, as the system gives it.
Result<std::filesystem::path> ExecutablePath();

}  // namespace kestrune::platform
