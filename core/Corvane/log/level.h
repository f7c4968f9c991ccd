// How severe a log entry is. An entry passes a filter whose level is not above its own.
#pragma once

#include <string_view>

#include "base/result.h"

namespace kestrune::log {

enum class LogLevel { kDebug, kInfo, kWarning, kError, kSilent };

std::string_view ToString(LogLevel level);
// In any letter case. A failure leaves `level` as it was.
Status UnmarshalText(std::string_view text, LogLevel& level);

}  // namespace kestrune::log
