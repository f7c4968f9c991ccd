// Letter case by Unicode's simple mappings: one character for another, never a word for a letter,
// so ß stays ß. Bytes that are not UTF-8 pass through unchanged. Any thread may call these.
#pragma once

#include <string>
#include <string_view>

namespace kestrune {

enum class Case { kLower, kUpper };
std::string ChangeCase(std::string_view text, Case wanted);

// The form in which host names and their patterns are compared. ASCII text takes no detour.
std::string ToUnicodeLower(std::string_view text);

}  // namespace kestrune
