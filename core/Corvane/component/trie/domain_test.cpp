#include <random>

#include "base/text.h"
#include "core/Corvane/component/trie/domain_set.h"
#include "core/Corvane/component/trie/domain_trie.h"
#include "tests/support/result_matchers.h"

namespace kestrune::trie {
namespace {

using test::ErrorText;
using test::Must;

DomainSet SetOf(const std::vector<std::string>& patterns) {
  DomainSet::Builder builder;
  for (const auto& pattern : patterns) Must(builder.Insert(pattern));
  return builder.Build();
}

Bytes Written(const DomainSet& set) {
  ByteWriter writer;
  set.WriteBin(writer);
  return writer.Take();
}

Result<DomainSet> Read(ByteView bytes) {
  ByteReader reader(bytes);
  return DomainSet::ReadBin(reader);
}

bool NaiveMatch(std::string_view pattern, std::string_view host) {
  auto want = Split(pattern, ".");
  auto have = Split(host, ".");
  for (; !want.empty(); want.pop_back(), have.pop_back()) {
    if (want.back() == "+") return true;
    if (have.empty()) return false;
    if (want.back().empty()) return true;
    if (want.back() != "*" && want.back() != have.back()) return false;
  }
  return have.empty();
}

TEST(DomainTrie, PrefersExactThenStarThenSubdomains) {
  DomainTrie<char> trie;
  for (const auto& [pattern, value] :
       {std::pair("w.b.c", 'x'), {"W.b.c", 'A'}, {"*.b.c", 'B'}, {"+.b.c", 'C'}}) {
    Must(trie.Insert(pattern, value));
  }
  std::string found;
  for (const char* host : {"w.B.c", "x.b.c", "x.w.b.c", "b.c", "c", ".b.c", "b.c."}) {
    found += trie.Search(host) ? *trie.Search(host) : '-';
  }
  EXPECT_EQ(found, "ABCC---");

  std::vector<std::string> names;
  trie.Foreach([&](const std::string& name, char) { return names.push_back(name), true; });
  EXPECT_THAT(names, testing::UnorderedElementsAre("b.c", "+.b.c", "*.b.c", "w.b.c"));

  for (const char* bad : {"", "a.", " a", "a\u3000", "a..b", "..a"}) {
    EXPECT_EQ(ErrorText(trie.Insert(bad, 0)), "invalid domain") << bad;
  }
}

TEST(DomainSet, AgreesWithTheTrieAndANaiveMatcher) {
  std::mt19937 random(3);
  const auto name = [&](size_t kinds) {
    const char* const labels[] = {"a", "b", "xa", "ab", "é", "*"};
    std::string text = labels[random() % kinds];
    for (size_t more = random() % 4; more > 0; --more) (text += '.') += labels[random() % kinds];
    return text;
  };
  for (int round = 0; round < 200; ++round) {
    std::vector<std::string> patterns(1 + random() % 30);
    DomainTrie<int> trie;
    for (auto& pattern : patterns) {
      pattern = std::array{"+.", ".", "", "", "", ""}[random() % 6] + name(6);
      Must(trie.Insert(pattern, 0));
    }
    const DomainSet set = Must(Read(Written(SetOf(patterns))));
    for (int query = 0; query < 60; ++query) {
      const std::string host = name(5);
      const bool expected = std::any_of(patterns.begin(), patterns.end(),
                                        [&](const auto& p) { return NaiveMatch(p, host); });
      ASSERT_EQ(set.Has(ToUpper(host)), expected) << host << " in " << Join(patterns, " ");
      ASSERT_EQ(trie.Search(host) != nullptr, expected) << host << " in " << Join(patterns, " ");
    }
  }
}

// A lone "+" stands for the root and every name below it, and a lone "*" for any one label.
TEST(DomainSet, TakesTheLoneWildcardsAsTheTrieDoes) {
  for (const char* pattern : {"+", "*"}) {
    DomainTrie<int> trie;
    Must(trie.Insert(pattern, 0));
    const DomainSet set = Must(Read(Written(SetOf({pattern}))));
    for (const char* host : {"a", "A.b", "x.a.b", ""}) {
      EXPECT_EQ(set.Has(host), trie.Search(host) != nullptr) << pattern << " " << host;
    }
  }
}

// Names reach the matchers as the programs that ask write them, in any letters, so case is
// Unicode's. The mapping is one letter for one: ß stays ß, and a capital sigma is never final.
TEST(DomainTrie, FoldsCaseBeyondAscii) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"BÜCHER.example", "bücher.example", true},
      {"bücher.example", "BÜCHER.EXAMPLE", true},
      {"+.ΑΘΗΝΑ.example", "www.αθηνα.example", true},
      {"*.москва.example", "a.МОСКВА.example", true},
      {"İstanbul.example", "istanbul.example", true},
      {"ǅ.example", "ǆ.example", true},
      {"straße.example", "STRASSE.example", false},
      {"οδος.example", "ΟΔΟΣ.example", false},
  };
  for (const auto& [pattern, host, hit] : cases) {
    DomainTrie<int> trie;
    Must(trie.Insert(pattern, 0));
    EXPECT_EQ(trie.Search(host) != nullptr, hit) << pattern << " " << host;
    EXPECT_EQ(SetOf({pattern}).Has(host), hit) << pattern << " " << host;
  }
}

// Edges are sorted by byte, and a few bytes sort before the wildcards: a literal edge of one of
// them must not hide a wildcard beside it.
TEST(DomainSet, TriesTheWildcardsBesideAMatchingLabel) {
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"+.b.c", "a.!.b.c"}, "w.!.b.c"},
      {{".b.c", "a.!.b.c"}, "!.b.c"},
      {{"*.c", "x!.c"}, "!.c"},
      {{"*.c", "a.(.c"}, "(.c"},
  };
  for (const auto& [patterns, host] : cases) {
    DomainTrie<int> trie;
    for (const auto& pattern : patterns) Must(trie.Insert(pattern, 0));
    ASSERT_NE(trie.Search(host), nullptr) << host;
    EXPECT_TRUE(SetOf(patterns).Has(host)) << host << " in " << Join(patterns, " ");
  }
}

TEST(DomainSet, HasAFixedBinaryFormAndListsItsPatterns) {
  // Keys "a" and "ba": bitmap 001 1 01 1 from the lowest bit, leaves at nodes 1 and 3.
  EXPECT_EQ(Written(SetOf({"ab", "a", "a"})),
            ByteWriter().U8(1).U64(1).U64(0b1010).U64(1).U64(0b1101100).U64(3).Put("aba").Take());
  std::vector<std::string> names;
  SetOf({"+.b.c", "a.c"}).Foreach([&](const auto& name) { return names.push_back(name), true; });
  EXPECT_THAT(names, testing::ElementsAre("a.c", "b.c", "+.b.c"));
}

TEST(DomainSet, RefusesMalformedPayloads) {
  const auto payload = [](uint64_t leaves_count, uint64_t bitmap, std::string_view labels) {
    return ByteWriter()
        .U8(1)
        .U64(leaves_count)
        .U64(2)
        .U64(1)
        .U64(bitmap)
        .U64(labels.size())
        .Put(labels)
        .Take();
  };
  EXPECT_OK(Read(payload(1, 0b110, "a")));
  EXPECT_EQ(ErrorText(Read(Bytes{2})), "version is invalid");
  EXPECT_EQ(ErrorText(Read(payload(0, 0b110, "a"))), "length is invalid");
  EXPECT_EQ(ErrorText(Read(payload(uint64_t{1} << 61, 0b110, "a"))), "unexpected EOF");
  EXPECT_EQ(ErrorText(Read(payload(1, 0b101, "a"))), "domain set is invalid");  // a loop
  EXPECT_EQ(ErrorText(Read(payload(1, 0b11100, "a"))), "domain set is invalid");
}

}  // namespace
}  // namespace kestrune::trie
