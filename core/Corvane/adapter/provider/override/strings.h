// The work on text that the expression language's functions do.
#pragma once

#include <optional>

#include "base/regex.h"
#include "core/Corvane/adapter/provider/override/budget.h"

namespace kestrune::provider::expr {

// Without Unicode white space at the ends.
std::string_view TrimUnicode(std::string_view text);

// Replaces every match. In the replacement $1, $name, ${1} and ${name} stand for a group, or for
// nothing if there is none, and $$ for a dollar sign.
Result<std::string> Substitute(std::string_view text, const Regex& pattern,
                               std::string_view replacement, Budget& budget);

// An integer, also after "0x" or "0o", or else a float.
std::optional<Value> ReadNumber(std::string_view text);

}  // namespace kestrune::provider::expr
