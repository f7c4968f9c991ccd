// YAML text to and from Value.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "base/value.h"

namespace kestrune {

// The first document of the text, or null if there is none. Unquoted scalars get their types
// ("yes", "off" and dates stay texts), keys are texts, and aliases and merge keys are resolved. A
// repeated key is an error, as is nesting or alias expansion beyond all reason.
Result<Value> ParseYaml(std::string_view text);

// Block style. Any text that a reader might take for something else is quoted, and bytes that are
// not UTF-8 become U+FFFD.
std::string ToYaml(const Value& value);

}  // namespace kestrune
