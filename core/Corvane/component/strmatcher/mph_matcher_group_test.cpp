#include "core/Corvane/component/strmatcher/mph_matcher_group.h"

#include <random>

#include "tests/support/result_matchers.h"

namespace kestrune::strmatcher {
namespace {

using test::Must;

TEST(MphMatcherGroup, AgreesWithSingleMatchers) {
  std::mt19937 random(5);
  const auto text = [&](size_t shortest) {
    std::string made(shortest + random() % 5, ' ');
    for (char& c : made) c = "ab./\xc3"[random() % 5];
    return made;
  };
  for (int round = 0; round < 200; ++round) {
    MphMatcherGroup group;
    std::vector<Matcher> singles;
    for (size_t count = random() % 60; count > 0; --count) {
      const auto type = static_cast<Type>(random() % 3);
      const std::string pattern = text(type == Type::kKeyword ? 3 : 1);
      Must(group.AddPattern(pattern, type));
      singles.push_back(Must(Matcher::New(type, pattern)));
    }
    group.Build();
    for (int query = 0; query < 200; ++query) {
      const std::string name = text(query % 5);
      ASSERT_EQ(group.Match(name), std::any_of(singles.begin(), singles.end(),
                                               [&](const Matcher& m) { return m.Match(name); }))
          << name;
    }
  }
}

TEST(MphMatcherGroup, FindsAKeywordInsideALongerOneAndRunsExpressions) {
  MphMatcherGroup group;
  Must(group.AddPattern("BC", Type::kKeyword));
  Must(group.AddPattern("abcd", Type::kKeyword));
  Must(group.AddPattern(R"(^ad\d+\.)", Type::kRegexp));
  EXPECT_FALSE(group.AddPattern("(", Type::kRegexp));
  group.Build();
  for (const char* name : {"xbcd", "abcx", "ad12.example"}) EXPECT_TRUE(group.Match(name)) << name;
  for (const char* name : {"", "b", "bad1."}) EXPECT_FALSE(group.Match(name)) << name;
}

// Callers give names in small letters, Unicode's; the group files its patterns in them too.
TEST(MphMatcherGroup, TakesPatternsInAnyLetters) {
  MphMatcherGroup group;
  Must(group.AddPattern("BÜCHER.example", Type::kFull));
  Must(group.AddPattern("ΑΘΗΝΑ.example", Type::kDomain));
  Must(group.AddPattern("МОСКВА", Type::kKeyword));
  Must(group.AddPattern("İZMİR", Type::kKeyword));
  group.Build();
  for (const char* name :
       {"bücher.example", "www.αθηνα.example", "новая-москва.example", "izmir.example"}) {
    EXPECT_TRUE(group.Match(name)) << name;
  }
  for (const char* name : {"a.bücher.example", "αθηνα.example.org"}) {
    EXPECT_FALSE(group.Match(name)) << name;
  }
}

// The slot of the first level comes from a hash that anyone can aim, as a list from a download may.
TEST(MphMatcherGroup, BuildsWhenManyNamesShareOneSlot) {
  std::mt19937 random(7);
  MphMatcherGroup group;
  std::vector<std::string> names;
  while (names.size() < 400) {
    std::string name(8, ' ');
    for (char& c : name) c = static_cast<char>('a' + random() % 26);
    uint32_t hash = 0;
    for (auto c = name.rbegin(); c != name.rend(); ++c) hash = hash * 16777619 + *c;
    if ((hash & 127) != 0) continue;
    Must(group.AddPattern(name, Type::kFull));
    names.push_back(std::move(name));
  }
  Must(group.AddPattern("a.example", Type::kDomain));
  group.Build();
  for (const std::string& name : names) ASSERT_TRUE(group.Match(name)) << name;
  for (const char* name : {"x.a.example", "a.example"}) EXPECT_TRUE(group.Match(name)) << name;
  for (const char* name : {"aaaaaaaa", "example", "b.example"}) EXPECT_FALSE(group.Match(name));
}

}  // namespace
}  // namespace kestrune::strmatcher
