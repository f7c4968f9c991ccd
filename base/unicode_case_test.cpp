#include "base/unicode_case.h"

#include <gtest/gtest.h>

namespace kestrune {
namespace {

// A byte that is not UTF-8 is no letter and stays itself, so two names that differ in one keep
// differing; the letters around it still change.
TEST(UnicodeCase, ChangesLettersAndKeepsStrayBytes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Example.BÜCHER.Example", "example.bücher.example"},
      {"ΑΘΗΝΑ-МОСКВА-İ", "αθηνα-москва-i"},
      {"A\xc3Z\xc4", "a\xc3z\xc4"},
      {"\xe2\x82Ü\xff", "\xe2\x82ü\xff"},
      {"STRAẞE", "straße"},
  };
  for (const auto& [text, lower] : cases) EXPECT_EQ(ToUnicodeLower(text), lower) << text;
  EXPECT_EQ(ChangeCase("b\xc3ücher", Case::kUpper), "B\xc3ÜCHER");
}

}  // namespace
}  // namespace kestrune
