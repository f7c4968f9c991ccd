#include "core/Corvane/constant/path.h"

#include <algorithm>
#include <filesystem>
#include <optional>

#include "base/text.h"
#include "core/Corvane/common/hash_type.h"
#include "core/Corvane/constant/identity.h"
#include "platform/environment.h"
#include "platform/files.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

constexpr bool kPosixPaths = fs::path::preferred_separator == '/';

std::string Environment(const char* name) { return platform::GetEnvironment(name).value_or(""); }

std::string DefaultHomeDir() {
  std::error_code ignored;
  fs::path user = platform::PathOfText(Environment(kPosixPaths ? "HOME" : "USERPROFILE"));
  if (user.empty()) user = fs::current_path(ignored);
  const fs::path usual = user / ".config" / kEngineName;
  const std::optional<std::string> config_home = platform::GetEnvironment("XDG_CONFIG_HOME");
  if (!config_home || fs::exists(usual, ignored)) return usual.generic_string();
  return (platform::PathOfText(*config_home) / kEngineName).generic_string();
}

// As in PATH. Where folders are parted by ";", one in double quotes may hold that sign.
std::vector<std::string> SplitPathList(std::string_view list) {
  std::vector<std::string> paths(1);
  bool quoted = false;
  for (const char c : list) {
    if (c == '"' && !kPosixPaths) {
      quoted = !quoted;
    } else if (c == (kPosixPaths ? ':' : ';') && !quoted) {
      paths.emplace_back();
    } else {
      paths.back() += c;
    }
  }
  for (std::string& path : paths) path = std::string(Trim(path));
  std::erase(paths, "");
  return paths;
}

bool IsInside(const fs::path& path, const fs::path& folder) {
  const fs::path relative = path.lexically_normal().lexically_relative(folder.lexically_normal());
  if (relative.empty() || *relative.begin() == "..") return false;
  // On Windows a file called CON or nul.txt, in whatever folder, is one of the system's devices.
  const std::u8string text = relative.generic_u8string();
  return !platform::NamesDevice({reinterpret_cast<const char*>(text.data()), text.size()});
}

}  // namespace

bool IsLocalPath(std::string_view path) {
  if (path.empty() || path.find_first_of("/\\") == 0) return false;
  if (Contains(path, ':') || Contains(path, '\0')) return false;
  // Where a backslash parts no folders, it must not count as a step down either.
  if (kPosixPaths && Contains(path, '\\')) return false;
  if (platform::NamesDevice(path)) return false;
  int depth = 0;
  for (const std::string_view element : Fields(path, "/\\")) {
    depth += element == ".." ? -1 : element == "." ? 0 : 1;
    if (depth < 0) return false;
  }
  return true;
}

EnginePaths::EnginePaths()
    : allow_unsafe_path_(ParseBool(Environment("SKIP_SAFE_PATH_CHECK")).value_or(false)),
      safe_paths_(SplitPathList(Environment("SAFE_PATHS"))),
      home_dir_(DefaultHomeDir()) {}

std::string EnginePaths::HomeDir() const {
  const std::lock_guard lock(mutex_);
  return home_dir_;
}

void EnginePaths::SetHomeDir(std::string folder) {
  const std::lock_guard lock(mutex_);
  platform::SetSupportFolder(platform::PathOfText(folder));
  home_dir_ = std::move(folder);
}

std::string EnginePaths::GetPathByHash(std::string_view prefix, std::string_view url) const {
  return Resolve(Join({prefix, MakeHash(AsBytes(url)).ToString()}, "/"));
}

std::string EnginePaths::Resolve(std::string_view path) const {
  if (platform::PathOfText(path).is_absolute()) return std::string(path);
  fs::path resolved =
      (platform::PathOfText(HomeDir()) / platform::PathOfText(path)).lexically_normal();
  return (resolved.has_filename() ? resolved : resolved.parent_path()).string();
}

bool EnginePaths::IsSafePath(std::string_view path) const {
  if (allow_unsafe_path_) return true;
  // The system would stop reading at a NUL, before the part that leads back inside.
  if (Contains(path, '\0')) return false;
  const fs::path resolved = platform::PathOfText(Resolve(path));
  const std::vector<std::string> folders = SafePaths();
  return std::any_of(folders.begin(), folders.end(), [&](const std::string& folder) {
    return IsInside(resolved, platform::PathOfText(folder));
  });
}

Result<std::string> EnginePaths::ResolveSafe(std::string_view path) const {
  if (!IsSafePath(path)) return Fail(ErrNotSafePath(Resolve(path)));
  return Resolve(path);
}

Error EnginePaths::ErrNotSafePath(std::string_view path) const {
  return {kErrNotSafePath, fmt::format("{}: {} \n allowed paths: [{}]", kErrNotSafePath.text, path,
                                       Join(SafePaths(), " "))};
}

std::vector<std::string> EnginePaths::SafePaths() const {
  std::vector<std::string> folders = {HomeDir()};
  folders.insert(folders.end(), safe_paths_.begin(), safe_paths_.end());
  return folders;
}

std::string EnginePaths::MMDB() const { return Find({"geoip.mmdb", "Country.mmdb", "geoip.db"}); }
std::string EnginePaths::ASN() const { return Find({"ASN.mmdb"}); }
std::string EnginePaths::BundleMRS() const { return Find({"BundleMRS.7z"}); }
std::string EnginePaths::GeoIP() const { return Find({"GeoIP.dat"}); }
std::string EnginePaths::GeoSite() const { return Find({"GeoSite.dat"}); }

std::string EnginePaths::Find(std::initializer_list<std::string_view> names) const {
  const std::string home = HomeDir();
  std::string found;
  std::error_code error;
  for (fs::directory_iterator entry(platform::PathOfText(home), error), end; entry != end;
       entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    const bool accepted = std::any_of(names.begin(), names.end(), [&](std::string_view other) {
      return EqualsIgnoreCase(name, other);
    });
    std::error_code ignored;
    if (accepted && !entry->is_directory(ignored) && (found.empty() || name < found)) found = name;
  }
  if (error) return {};
  return Join({home, found.empty() ? *names.begin() : found}, "/");
}

EnginePaths& Paths() {
  // Never destroyed: tasks may still ask while the process ends.
  static auto* const paths = new EnginePaths;
  return *paths;
}

}  // namespace kestrune
