/*
 * Reads and writes whole files, makes and removes folders, and reads or narrows permissions,
 * giving each system error with the operation and path that failed. WriteFile fills a temporary
 * file and renames it over the target, so that a reader finds the old content or the new, never a
 * part. WriteFile and CreateEmptyFile first have MakeFolders create the folders that are absent,
 * open to the owner alone.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "base/scope_exit.h"

namespace kestrune::platform {
namespace {

namespace fs = std::filesystem;

// The default code is read from errno as the call is made, so nothing that may change errno can
// come between the failure and this.
Failure SystemFailure(std::string_view operation, const fs::path& path, int code = errno) {
  return Fail("{} {}: {}", operation, path.string(),
              Error::FromSystem({code, std::generic_category()}));
}

// The rename has happened whatever this gives, and some file systems cannot flush a folder.
void FlushFolder(const fs::path& folder) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

}  // namespace

bool NamesDevice(std::string_view /*path*/) { return false; }

Result<std::string> ReadFile(const fs::path& path, size_t limit) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SystemFailure("open", path);
  const ScopeExit close_file([fd] { close(fd); });

  // The size is only a hint: the file may grow, and those under /proc report none.
  struct stat info {};
  const size_t expected = fstat(fd, &info) == 0 ? static_cast<size_t>(info.st_size) : 0;
  // The extra byte lets the end be seen without growing: for a file of 100 bytes, the first read
  // fills 100 of 101, and the second asks for one byte and gets 0. It also lets a file one byte
  // past the limit show itself.
  std::string content(std::min(expected, limit) + 1, '\0');
  for (size_t filled = 0;;) {
    if (filled == content.size()) content.resize(filled + std::max<size_t>(filled / 2, 4096));
    const ssize_t count = read(fd, content.data() + filled, content.size() - filled);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return SystemFailure("read", path);
    filled += static_cast<size_t>(count);
    // A file of exactly `limit` bytes passes.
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
  // In the target's own folder, since a rename cannot cross file systems. mkostemp replaces the
  // X's in place and makes the file readable and writable by the owner alone.
  std::string beside = folder / ".writing-XXXXXX";
  const int fd = mkostemp(beside.data(), O_CLOEXEC);
  if (fd < 0) return SystemFailure("open", path);
  const ScopeExit close_file([fd] { close(fd); });
  ScopeExit discard([&] { unlink(beside.c_str()); });

  while (!content.empty()) {
    const ssize_t count = write(fd, content.data(), content.size());
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return SystemFailure("write", path);
    content.remove_prefix(static_cast<size_t>(count));
  }
  // The content must be on disk before the name leads to it, or a crash could leave the name with
  // an empty or partial file.
  if (fsync(fd) != 0) return SystemFailure("sync", path);
  if (rename(beside.c_str(), path.c_str()) != 0) return SystemFailure("rename", path);
  // The temporary name is gone after the rename, so there is nothing left to unlink.
  discard.Dismiss();
  FlushFolder(folder);
  return {};
}

fs::perms CreationMask() {
  // Where the system tells it, the mask is read without being changed, even for a moment.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("Umask:")) continue;
    // Skips the six characters of the label, then reads octal after the blank: "Umask:\t0022"
    // gives 022.
    return static_cast<fs::perms>(std::strtoul(line.c_str() + 6, nullptr, 8) & 0777);
  }
  // umask tells the old mask only by setting a new one. The mask is the whole process's, so the
  // one set for this moment denies group and others everything: a file that another thread creates
  // meanwhile gets too few permissions rather than too many.
  const mode_t mask = umask(S_IRWXG | S_IRWXO);
  umask(mask);
  return static_cast<fs::perms>(mask & 0777);
}

Status CreateEmptyFile(const fs::path& path) {
  TRY(MakeFolders(path.has_parent_path() ? path.parent_path() : "."));
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
  // With O_EXCL an existing file is neither opened nor changed, and counts as success.
  if (fd < 0 && errno != EEXIST) return SystemFailure("open", path);
  if (fd >= 0) close(fd);
  return {};
}

Result<fs::path> SetAside(const fs::path& path) {
  for (int number = 1;; ++number) {
    const fs::path aside = fmt::format("{}.damaged-{}", path.string(), number);
    // Earlier copies are kept: if damaged-1 exists, this one becomes damaged-2.
    if (access(aside.c_str(), F_OK) == 0) continue;
    if (rename(path.c_str(), aside.c_str()) != 0) return SystemFailure("rename", path);
    return aside;
  }
}

// The library takes a link for what it is here, as lstat tells it.
Status RemoveAll(const fs::path& path) {
  std::error_code code;
  fs::remove_all(path, code);
  if (code) return SystemFailure("remove", path, code.value());
  return {};
}

Status MakeFolders(const fs::path& path) {
  std::error_code ignored;
  if (fs::is_directory(path, ignored)) return {};
  // Parents come first: for a/b/c with only a present, this makes a/b, then c. The root is its own
  // parent, which would otherwise recurse without end.
  if (path.has_parent_path() && path.parent_path() != path) TRY(MakeFolders(path.parent_path()));
  if (mkdir(path.c_str(), S_IRWXU) == 0) return {};
  const int code = errno;
  // Someone else may have made it meanwhile.
  if (fs::is_directory(path, ignored)) return {};
  // If the name exists and still is no folder, something else has it, which ENOTDIR says better
  // than EEXIST.
  return SystemFailure("mkdir", path, code == EEXIST ? ENOTDIR : code);
}

Status RestrictToOwner(const fs::path& path) {
  struct stat info {};
  // Keeps the owner's bits as they are and drops the rest: 0754 becomes 0700, and 0644 becomes
  // 0600.
  if (stat(path.c_str(), &info) != 0 || chmod(path.c_str(), info.st_mode & S_IRWXU) != 0) {
    return SystemFailure("chmod", path);
  }
  return {};
}

// The core that the helper service starts runs as the user of the folder, whose links are his own.
void SetSupportFolder(const fs::path&) {}
Status MayTakeSupportFolder(const fs::path&, int64_t) { return {}; }
Result<std::unique_ptr<PathHold>> HoldPath(const fs::path&) { return std::make_unique<PathHold>(); }

// The owner's alone, as ever.
Status RenewOwnerOnlyAccess(const fs::path&) { return {}; }

Result<bool> IsOwnerOnly(const fs::path& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return SystemFailure("stat", path);
  // One bit for group or others is enough to fail: 0600 passes, 0640 does not.
  return (info.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

Result<fs::path> ExecutablePath() {
  const fs::path link = "/proc/self/exe";
  std::error_code code;
  fs::path path = fs::read_symlink(link, code);
  if (code) return SystemFailure("readlink", link, code.value());
  return path;
}

}  // namespace kestrune::platform
