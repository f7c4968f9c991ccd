// Any web page can open one of the app's links.
#include "app/profiles/app_link/app_link.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kestrune::app::parseAppLink(QString::fromUtf8(reinterpret_cast<const char*>(data), size));
  return 0;
}
