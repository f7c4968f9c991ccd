#include "base/regex.h"

#include "tests/support/result_matchers.h"

namespace kestrune {
namespace {

using test::Must;

template <typename Kind>
class RegexKinds : public testing::Test {};
using Kinds = testing::Types<Regex, BacktrackingRegex>;
TYPED_TEST_SUITE(RegexKinds, Kinds);

TYPED_TEST(RegexKinds, FindsGroups) {
  const auto regex = Must(TypeParam::Compile(R"((\w+)@(x)?(\d+))", {.ignore_case = true}));
  EXPECT_THAT(regex.Find("to Bob@42.").value(), testing::ElementsAre("Bob@42", "Bob", "", "42"));
  EXPECT_TRUE(regex.Search("\xff a@X1"));
  EXPECT_FALSE(regex.Search({}));
  EXPECT_FALSE(TypeParam::Compile("(a"));
  EXPECT_FALSE(Must(TypeParam::Compile(QuoteRegex("a.(b"))).Search("ax(b"));
}

TYPED_TEST(RegexKinds, Replaces) {
  const struct {
    const char *pattern, *text, *replacement, *expected;
  } cases[] = {
      {R"((\w+)-(?P<n>\d+))", "hk-1, jp-22", "${n}:$1", "1:hk, 22:jp"},
      {"b", "abc", "[$&$0$$$9${x}$]", "a[bb$$9${x}$]c"},
      {"^", "name", "> ", "> name"},
      {"x*", "香港", "-", "-香-港-"},
      {"z", "abc", "-", "abc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Must(TypeParam::Compile(c.pattern)).ReplaceAll(c.text, c.replacement), c.expected);
  }
}

TEST(BacktrackingRegex, LooksAroundAndReadsUnicodeEscapes) {
  const auto regex = Must(BacktrackingRegex::Compile(R"(^(?!.*expire).*[\u4e00-\u9fa5])"));
  EXPECT_TRUE(regex.Search("HK 香港"));
  EXPECT_FALSE(regex.Search("expire 香港"));
  EXPECT_FALSE(regex.Search("HK"));
}

TEST(BacktrackingRegex, GivesUpOnAnExponentialSearch) {
  EXPECT_FALSE(Must(BacktrackingRegex::Compile("^(a|aa)+$")).Search(std::string(200, 'a') + "b"));
}

}  // namespace
}  // namespace kestrune
