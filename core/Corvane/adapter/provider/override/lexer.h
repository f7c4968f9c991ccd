// The tokens of the override expression language.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kestrune::provider::expr {

struct Token {
  enum class Kind { kEnd, kSymbol, kIdentifier, kString, kNumber };

  // A symbol or an identifier with that text.
  bool Is(std::string_view spelling) const { return kind != Kind::kString && text == spelling; }

  Kind kind = Kind::kEnd;
  std::string_view text;  // of a string, what stands between its quotes
  size_t column = 0;
};

// The tokens point into the source. The last is always the end.
Result<std::vector<Token>> Lex(std::string_view source);

// Resolves \", \\ and \n. Any other backslash stays.
std::string DecodeString(std::string_view raw);

}  // namespace kestrune::provider::expr
