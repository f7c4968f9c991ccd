/*
 * Checks the canonical form of colour texts, and that overrides survive only with a known key, a
 * readable text and a difference from the built-in scheme.
 */
#include "app/models/color_scheme.h"

#include <gtest/gtest.h>

#include "tests/support/qt/waiting.h"

namespace kestrune::app {
namespace {

TEST(ColorScheme, NormalizesTexts) {
  // An empty second text stands for a rejected input. The last input is three ligatures that would
  // turn into six valid digits if upper-cased before the check.
  const std::pair<QString, QString> cases[] = {{"#abc", "#AABBCC"},
                                               {" 1a2b3c ", "#1A2B3C"},
                                               {"ff123456", "#123456"},
                                               {"80ffffff", "#80FFFFFF"},
                                               {"#12345", ""},
                                               {"#1234567", ""},
                                               {"", ""},
                                               {"xyz", ""},
                                               {"##abc", ""},
                                               {"ﬀﬀﬀ", ""}};
  for (const auto& [text, canonical] : cases)
    EXPECT_EQ(normalizeColorHex(text).value_or(""), canonical);
}

TEST(ColorScheme, KeepsOnlyValidOverridesOfKnownKeys) {
  // One real change, one unreadable text, one unknown key, and one colour that equals the light
  // scheme's once normalized.
  const ColorMap given = {{"TableSeparatorColor", "#f00"},
                          {"TabBarColor", "bad!"},
                          {"Other", "#fff"},
                          {"NavigationBarColor", "2473bd"}};
  const ColorMap dark = resolveColorMap(given, true);
  EXPECT_EQ(dark.size(), 33);
  EXPECT_EQ(dark["TableSeparatorColor"], "#FF0000");
  EXPECT_EQ(dark["TabBarColor"], "#1F1F1F");
  EXPECT_EQ(colorOverridesFrom(given, false), (ColorMap{{"TableSeparatorColor", "#FF0000"}}));
  // The navigation bar's blue now counts as well, since the dark scheme has another colour there.
  EXPECT_EQ(colorOverridesFrom(given, true).size(), 2);
}

}  // namespace
}  // namespace kestrune::app
