#include "tests/support/mains/sandbox.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace kestrune::test {

namespace fs = std::filesystem;

namespace {

// TMPDIR is honoured, so that a test run in a child process that is killed leaves its folders in
// one that the parent removes. A long one is not: the path of a local socket inside has to fit 108
// bytes.
std::string TempParent() {
  const char* parent = std::getenv("TMPDIR");
  if (parent != nullptr && parent[0] == '/' && std::strlen(parent) <= 40) return parent;
  return "/tmp";
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = TempParent() + "/kt-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

fs::path TempDir::Write(std::string_view name, std::string_view content) const {
  fs::path file = path_ / name;
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
  return file;
}

Sandbox::Sandbox() {
  setenv("HOME", home_.path().c_str(), 1);
  setenv("XDG_RUNTIME_DIR", home_.path().c_str(), 1);
  setenv("GSETTINGS_BACKEND", "keyfile", 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "disabled:", 1);
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
                           "http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY",
                           "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"}) {
    unsetenv(name);
  }
  std::signal(SIGPIPE, SIG_IGN);
}

fs::path SourcePath(std::string_view relative) { return fs::path(KESTRUNE_SOURCE_DIR) / relative; }

fs::path ProgramPath(std::string_view name) { return fs::path(KESTRUNE_BINARY_DIR) / "bin" / name; }

}  // namespace kestrune::test
