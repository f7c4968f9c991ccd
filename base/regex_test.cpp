#include "base/regex.h"

#include <chrono>

#include "tests/support/result_matchers.h"

namespace kestrune {
namespace {

using test::ErrorText;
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
    const auto regex = Must(TypeParam::Compile(c.pattern));
    EXPECT_EQ(regex.ReplaceAll(c.text, c.replacement), c.expected);
    EXPECT_EQ(Must(regex.ReplaceEvery(c.text, c.replacement)), c.expected);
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

// The cap holds for the search as a whole, not for each place where a match may begin, so that a
// pattern whose work grows with the square of a name's length gives up on a long name at once.
TEST(BacktrackingRegex, CapsTheWorkOfAWholeSearch) {
  const std::string spaces = std::string(100'000, ' ') + "x";
  const std::string letters = std::string(100'000, 'a') + "到期香港";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Must(BacktrackingRegex::Compile(R"(\s+$)")).Search(spaces));
  EXPECT_FALSE(Must(BacktrackingRegex::Compile("(?!.*(剩余|到期)).*(港|HK)")).Search(letters));
  EXPECT_FALSE(Must(BacktrackingRegex::Compile("((?!测试|到期).)*香港$")).Find(letters));
  // Every match of a replacement draws on the same budget, past which ReplaceEvery refuses what
  // ReplaceAll gives.
  const auto ahead = Must(BacktrackingRegex::Compile("a(?=.*港)"));
  EXPECT_GT(ahead.ReplaceAll(letters, "").size(), letters.size() - 100'000);
  EXPECT_EQ(ErrorText(ahead.ReplaceEvery(letters, "")), "the search took more steps than it may");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

  // A long name with a pattern of that kind is still searched to its end.
  EXPECT_TRUE(Must(BacktrackingRegex::Compile("(?!.*(剩余|到期)).*(港|HK)"))
                  .Search(std::string(1000, 'a') + "到期香港"));

  // A long list of names still makes a pattern, though the cap's callouts would make it too large.
  std::string names = "node0";
  for (int i = 1; i < 3000; ++i) names += "|node" + std::to_string(i);
  EXPECT_TRUE(Must(BacktrackingRegex::Compile(names)).Search("hk node2999"));
}

}  // namespace
}  // namespace kestrune
