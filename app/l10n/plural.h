// Which form of a text a count takes, by the Unicode CLDR rules for whole numbers.
#pragma once

#include <cstdint>
#include <string_view>

namespace kestrune::app {

enum class PluralCategory { one, few, many, other };

constexpr PluralCategory pluralCategory(std::string_view locale, int64_t count) {
  if (locale == "en") return count == 1 ? PluralCategory::one : PluralCategory::other;
  if (locale != "ru") return PluralCategory::other;
  const int64_t lastTwo = count < 0 ? -(count % 100) : count % 100;
  const int64_t last = lastTwo % 10;
  if (lastTwo / 10 == 1 || last == 0 || last > 4) return PluralCategory::many;
  return last == 1 ? PluralCategory::one : PluralCategory::few;
}

}  // namespace kestrune::app
