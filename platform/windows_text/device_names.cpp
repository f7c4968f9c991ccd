/*
 * Splits a path at both slashes and tests each element by itself, so a device name counts in the
 * middle as at the end.
 */
#include "platform/windows_text/device_names.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "base/text.h"

namespace kestrune::platform {
namespace {

bool IsDeviceName(std::string_view element) {
  // "com1 .txt" is cut to "com1 ", then trimmed and raised to "COM1".
  const std::string stem = ToUpper(TrimRight(Cut(element, ".").before, " "));
  if (stem.starts_with("COM") || stem.starts_with("LPT")) {
    const std::string_view number = std::string_view(stem).substr(3);
    // Two bytes each in UTF-8, so compared whole; COM10 and a bare COM match neither test.
    constexpr std::array<std::string_view, 3> kSuperscripts = {"\u00b9", "\u00b2", "\u00b3"};
    return (number.size() == 1 && number[0] >= '0' && number[0] <= '9') ||
           std::find(kSuperscripts.begin(), kSuperscripts.end(), number) != kSuperscripts.end();
  }
  return stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL" || stem == "CONIN$" ||
         stem == "CONOUT$";
}

}  // namespace

bool NamesWindowsDevice(std::string_view path) {
  const std::vector<std::string_view> elements = Fields(path, "/\\");
  return std::any_of(elements.begin(), elements.end(), IsDeviceName);
}

}  // namespace kestrune::platform
