// Where the engine keeps its files, and which paths a configuration may name. Any task may call.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kestrune {

inline constexpr ErrorCode kErrNotSafePath{"path is not subpath of home directory or SAFE_PATHS"};

class EnginePaths {
 public:
  // Reads the environment: the user's home, XDG_CONFIG_HOME, SAFE_PATHS and SKIP_SAFE_PATH_CHECK.
  EnginePaths();

  std::string HomeDir() const;
  void SetHomeDir(std::string folder);
  std::string Config() const { return Resolve("config.yaml"); }
  std::string Cache() const { return Resolve("cache.db"); }
  // The host keys that SSH servers without pinned keys showed first.
  std::string SshHostKeys() const { return Resolve("ssh_host_keys"); }
  // Where a download that has no path of its own is kept.
  std::string GetPathByHash(std::string_view prefix, std::string_view url) const;

  // An absolute path as it is; any other under the home folder.
  std::string Resolve(std::string_view path) const;
  // Whether the path lies in one of SafePaths(), going by its text.
  bool IsSafePath(std::string_view path) const;
  // The resolved path if it is safe, else ErrNotSafePath.
  Result<std::string> ResolveSafe(std::string_view path) const;
  Error ErrNotSafePath(std::string_view path) const;
  // The home folder, then those that the environment adds.
  std::vector<std::string> SafePaths() const;

  // The geo data files, under whichever accepted name they have in the home folder, or else their
  // default name. Empty when the folder cannot be listed.
  std::string MMDB() const;
  std::string ASN() const;
  std::string BundleMRS() const;
  std::string GeoIP() const;
  std::string GeoSite() const;

 private:
  // The first of `names` is the default.
  std::string Find(std::initializer_list<std::string_view> names) const;

  const bool allow_unsafe_path_;
  const std::vector<std::string> safe_paths_;
  mutable std::mutex mutex_;
  std::string home_dir_;
};

// Those of this process.
EnginePaths& Paths();

// Whether the path stays inside whatever folder it is joined to, on every platform: it is not
// empty or rooted, names no drive or device, and does not climb above its start.
bool IsLocalPath(std::string_view path);

}  // namespace kestrune
