#include "core/Corvane/adapter/provider/name_filter.h"

#include <algorithm>

#include "base/text.h"

namespace kestrune::provider {

Result<NamePatterns> NamePatterns::Compile(std::string_view text) {
  NamePatterns patterns;
  if (text.empty()) return patterns;
  for (const std::string_view piece : Split(text, "`")) {
    patterns.push_back(TRY(BacktrackingRegex::Compile(piece)));
  }
  return patterns;
}

bool NamePatterns::AnyMatches(std::string_view name) const {
  return std::any_of(begin(), end(), [&](const auto& pattern) { return pattern.Search(name); });
}

bool ListsType(std::string_view types, std::string_view type) {
  const auto listed = Fields(types, "|");
  return std::any_of(listed.begin(), listed.end(),
                     [&](auto one) { return EqualsIgnoreCase(one, type); });
}

}  // namespace kestrune::provider
