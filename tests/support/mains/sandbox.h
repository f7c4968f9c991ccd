// Where a test may read and write. Every test program runs with a home folder of its own, so that
// nothing it does reaches the user's files, desktop or proxy settings.
#pragma once

#include <filesystem>
#include <string_view>

namespace kestrune::test {

// A new empty folder, removed with its contents at the end of the scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  // Writes a file, with the folders above it, and gives its path. The file is renamed into place
  // whole, so a core that reads it at any moment finds the old content or the new, never a part.
  std::filesystem::path Write(std::string_view name, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

// Points the environment of this process and its children at a temporary home.
class Sandbox {
 public:
  Sandbox();

 private:
  TempDir home_;
};

// A file of the source tree, such as a test vector.
std::filesystem::path SourcePath(std::string_view relative);

// One of the programs built with this test, "Kestrune" or "KestruneCore", with the ending that the
// system gives program files.
std::filesystem::path ProgramPath(std::string_view name);

}  // namespace kestrune::test
