#pragma once

#include <cstdint>
#include <string_view>

namespace kestrune {

// The bytes per second that a text such as "100 Mbps" or "8MBps" stands for. A bare number means
// megabits. A text that cannot be read, or is too large, gives 0.
uint64_t StringToBps(std::string_view text);

}  // namespace kestrune
