#include "tests/support/mains/sandbox.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "platform/environment.h"
#include "platform/files.h"
#include "platform/random.h"
#include "platform/this_process.h"

namespace kestrune::test {

namespace fs = std::filesystem;

namespace {

// TMPDIR is honoured, so that a test run in a child process that is killed leaves its folders in
// one that the parent removes. A long one is not: the path of a local socket inside has to fit 108
// bytes.
fs::path TempParent() {
  const char* parent = std::getenv("TMPDIR");
  if (parent != nullptr && parent[0] == '/' && std::strlen(parent) <= 40) return parent;
  if (parent != nullptr) return "/tmp";
  std::error_code error;
  fs::path system = fs::temp_directory_path(error);
  return error ? fs::path("/tmp") : system;
}

}  // namespace

TempDir::TempDir() {
  static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyz0123456789";
  const fs::path parent = TempParent();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = "kt-";
    for (int i = 0; i < 8; ++i) name += kLetters[platform::RandomBelow(kLetters.size())];
    std::error_code error;
    if (fs::create_directory(parent / name, error)) {
      fs::permissions(parent / name, fs::perms::owner_all, error);
      path_ = parent / name;
      return;
    }
    if (error) break;
  }
  std::abort();
}

TempDir::~TempDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

fs::path TempDir::Write(std::string_view name, std::string_view content) const {
  fs::path file = path_ / name;
  if (const Status written = platform::WriteFile(file, content); !written) {
    throw std::runtime_error(written.error().text());
  }
  return file;
}

Sandbox::Sandbox() {
  // Windows names the user's folder in USERPROFILE, and the engine looks there for its home.
  // Without it every test program of a run would share one cache file and lock one another out.
  for (const char* name : {"HOME", "USERPROFILE"}) {
    platform::SetEnvironment(name, home_.path().string());
  }
  platform::SetEnvironment("XDG_RUNTIME_DIR", home_.path().string());
  platform::SetEnvironment("GSETTINGS_BACKEND", "keyfile");
  platform::SetEnvironment("DBUS_SESSION_BUS_ADDRESS", "disabled:");
  platform::SetEnvironment("DBUS_SYSTEM_BUS_ADDRESS", "disabled:");
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
                           "http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY",
                           "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"}) {
    platform::UnsetEnvironment(name);
  }
  platform::PrepareServerProcess();
}

fs::path SourcePath(std::string_view relative) { return fs::path(KESTRUNE_SOURCE_DIR) / relative; }

fs::path ProgramPath(std::string_view name) {
  return fs::path(KESTRUNE_BINARY_DIR) / "bin" /
         fmt::format("{}{}", name, platform::ProgramSuffix());
}

}  // namespace kestrune::test
