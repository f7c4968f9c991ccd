// A folder that a server serves to anybody, beside a file that it must never serve: whatever it is
// asked, nothing that it writes holds that file's text.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "tests/support/mains/sandbox.h"

namespace kestrune::test {

class ServedFolder {
 public:
  // The folder `name`, holding `inside` by their paths in it, beside the private file.
  ServedFolder(std::string_view name,
               std::initializer_list<std::pair<std::string_view, std::string_view>> inside)
      : name_(name) {
    for (const auto& [path, text] : inside) files_.Write(name_ + "/" + std::string(path), text);
    files_.Write(std::string(kPrivateFile), kPrivate);
  }

  std::filesystem::path folder() const { return files_ / name_; }
  // Beside the folder, where the private file lies.
  const std::filesystem::path& root() const { return files_.path(); }
  static constexpr std::string_view kPrivateFile = "private.txt";

  // Ends the run as a finding where a server wrote what it must not.
  static void CheckServesNothingOutside(std::string_view written) {
    if (written.find(kPrivate) != std::string_view::npos) std::abort();
  }

 private:
  static constexpr std::string_view kPrivate = "not the served folder's own";

  const std::string name_;
  const TempDir files_;
};

}  // namespace kestrune::test
