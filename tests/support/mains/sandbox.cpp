#include "tests/support/mains/sandbox.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>

namespace kestrune::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  // Short, because the path of a local socket inside it has to fit 108 bytes.
  std::string pattern = "/tmp/kt-XXXXXX";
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
