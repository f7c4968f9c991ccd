// Archives made in a test, as the publishers of downloads pack them.
#pragma once

#include <string>
#include <vector>

namespace kestrune::test {

struct ArchiveItem {
  enum Kind { kFile, kFolder, kLink };

  std::string name;
  std::string content;  // of a file; a link's target
  Kind kind = kFile;
  int mode = 0644;  // the permission bits, and set-user-ID and the like
};

enum class ArchiveForm { kZip, kTarGz, k7z };

std::string PackArchive(const std::vector<ArchiveItem>& items, ArchiveForm form);

}  // namespace kestrune::test
