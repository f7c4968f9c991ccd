// Keeps the folder of the web dashboard filled from its archive. Any task may call; downloads take
// turns. The folder is only touched once the whole archive has been unpacked.
#pragma once

#include <string>

#include "base/result.h"

namespace kestrune::updater {

struct UiSource {
  std::string folder;  // "ui" in the home folder when empty
  std::string url;     // of a zip or tar.gz archive
  std::string name;    // of a folder inside `folder`, to use in its place
};

void SetUiSource(UiSource source);

// When the source names a folder and that holds nothing. A failure is logged.
void AutoDownloadUI();
Status DownloadUI();

}  // namespace kestrune::updater
