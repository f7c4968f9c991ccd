// The `filter`, `exclude-filter` and `exclude-type` keys, by which providers and groups choose
// among proxies. Immutable; any task may use one.
#pragma once

#include "base/regex.h"

namespace kestrune::provider {

// Patterns parted by backticks, each searched for anywhere in a name. An empty text gives none.
class NamePatterns : public std::vector<BacktrackingRegex> {
 public:
  static Result<NamePatterns> Compile(std::string_view text);
  bool AnyMatches(std::string_view name) const;
};

// Whether a list of types parted by "|" holds this one, in any letter case.
bool ListsType(std::string_view types, std::string_view type);

}  // namespace kestrune::provider
