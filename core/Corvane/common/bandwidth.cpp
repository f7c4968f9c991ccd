#include "core/Corvane/common/bandwidth.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace kestrune {

uint64_t StringToBps(std::string_view text) {
  const bool has_sign = text.starts_with('+');
  if (has_sign) text.remove_prefix(1);
  uint64_t number = 0;
  const auto [stop, problem] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (problem != std::errc()) return 0;

  std::string_view unit = text.substr(stop - text.data());
  if (unit.empty()) {
    unit = "Mbps";
  } else if (has_sign) {
    return 0;
  }
  unit.remove_prefix(std::min(unit.find_first_not_of(" \t\n\f\r"), unit.size()));

  uint64_t factor = 1;
  if (unit.size() == 4) {
    const size_t power = std::string_view("KMGT").find(unit.front());
    if (power == std::string_view::npos) return 0;
    for (size_t i = 0; i <= power; ++i) factor *= 1000;
    unit.remove_prefix(1);
  }
  if (number > std::numeric_limits<uint64_t>::max() / factor) return 0;
  if (unit == "Bps") return number * factor;
  return unit == "bps" ? number * factor / 8 : 0;
}

}  // namespace kestrune
