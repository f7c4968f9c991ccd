// JSON text to and from Value.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "base/value.h"

namespace kestrune {

// Exactly one document, nested at most 100 deep. Of a repeated key the last value holds.
Result<Value> ParseJson(std::string_view text);

// On one line, or with `indent` spaces for each level. Bytes that are not UTF-8 become U+FFFD, and
// a number that is not finite becomes null.
std::string ToJson(const Value& value, int indent = 0);

}  // namespace kestrune
