// Dates and durations as the engine writes them.
#pragma once

#include <chrono>
#include <string>

#include "base/clock.h"

namespace kestrune {

// In local time, with as many fractional digits as it takes: "2026-01-02T15:04:05.25+08:00". The
// clock's epoch stands for "never" and is written "0001-01-01T00:00:00Z".
std::string FormatRfc3339(std::chrono::system_clock::time_point time);

// In local time, by a pattern of strftime's such as "%H:%M:%S".
std::string FormatLocalTime(std::chrono::system_clock::time_point time, const char* pattern);
// The offset of local time at that moment: "Z" or such as "+08:00".
std::string LocalZoneText(std::chrono::system_clock::time_point time);

// Such as "350ms", "1.204s" or "1h0m5s".
std::string FormatDuration(Duration duration);

}  // namespace kestrune
