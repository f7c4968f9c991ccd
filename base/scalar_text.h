// The spelling of numbers and quoted texts that JSON, YAML and the record decoder have in common.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/value.h"

namespace kestrune {

// An optional sign, then decimal digits, or digits after "0x", "0o", "0b" or a leading "0" (octal).
// Single underscores may part the digits. Nothing beyond 64 bits.
std::optional<Value> ParseIntegerLiteral(std::string_view text);

// Decimal or hexadecimal notation, "inf", "infinity" or "nan". Nothing beyond a double's range.
std::optional<double> ParseFloatLiteral(std::string_view text);

// Whether the text is UTF-8 without control characters or line breaks of any kind.
bool IsPrintableLine(std::string_view text);

// Appends the text in double quotes, escaped so that JSON and YAML both read it back.
void AppendQuoted(std::string& out, std::string_view text);

}  // namespace kestrune
