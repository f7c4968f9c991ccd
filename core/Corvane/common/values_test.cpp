/*
 * Pins down how the text of settings becomes ranges, rates, ids and hashes, including inputs at
 * which integer arithmetic would wrap. The parsing tests are tables that pair a text with its
 * result or its exact error, so a changed wording fails here too.
 */
#include <set>

#include "core/Corvane/common/bandwidth.h"
#include "core/Corvane/common/hash_type.h"
#include "core/Corvane/common/ranges.h"
#include "core/Corvane/common/uuid.h"
#include "tests/support/result_matchers.h"

namespace kestrune {
namespace {

using test::ErrorText;
using test::Must;

TEST(IntRanges, ParsesOrSaysWhy) {
  // Empty pieces are skipped but count towards the limit: 27 slashes make 28 pieces and pass, 28
  // make 29 and fail. 65616 is 65536 + 80, so narrowing it to 16 bits without a check would give
  // 80.
  const std::pair<std::string, std::string> cases[] = {
      {" * ", "*"},
      {"", "*"},
      {"80,443//9000-8000/ ", "80/443/8000-9000"},
      {"[100 - 200]", "100-200"},
      {"1-2-3", "invalid range: 1-2-3"},
      {"-5", "invalid range: -5"},
      {"80-", "invalid range: 80-"},
      {"+80", "invalid range: +80"},
      {"80/65616", "invalid range: 65616"},
      {"1" + std::string(27, '/'), "1"},
      {"1" + std::string(28, '/'),
       "intRanges error, too many ranges to use, maximum support 28 ranges"},
  };
  for (const auto& [text, expected] : cases) {
    const auto ranges = NewUnsignedRanges<uint16_t>(text);
    EXPECT_EQ(ranges ? ranges->ToString() : ranges.error().text(), expected);
  }
}

TEST(IntRanges, NeverWrapsAtTheLargestValue) {
  // A loop that ran while value <= 255 would never end for uint8_t. The visitor's false stops the
  // walk at 1, before 2 and 4 are reached. Merging joins 0-1 with 2 because they touch, while 4
  // stays apart for want of 3.
  IntRanges<uint8_t> ranges = {{253, 255}, {0, 1}, {255, 255}, {2, 2}, {4, 4}};
  std::vector<int> visited;
  ranges.Range([&](uint8_t value) {
    visited.push_back(value);
    return value != 1;
  });
  EXPECT_THAT(visited, testing::ElementsAre(253, 254, 255, 0, 1));
  ranges.Merge();
  EXPECT_EQ(ranges.ToString(), "0-2/4/253-255");
  EXPECT_FALSE(ranges.Check(3));
  // No ranges at all means no restriction.
  EXPECT_TRUE(IntRanges<uint8_t>().Check(3));
}

TEST(StringToBps, ReadsRatesAndGivesZeroForTheRest) {
  // A small b counts bits: 100 Mbps is 100,000,000 / 8 = 12,500,000 bytes a second, and a bare
  // number is taken as Mbps. 20000000 TBps would be 2 * 10^19, more than 64 bits hold.
  const std::pair<const char*, uint64_t> cases[] = {{"100 Mbps", 12'500'000},
                                                    {"+100", 12'500'000},
                                                    {"1MBps", 1'000'000},
                                                    {"1Tbps", 125'000'000'000},
                                                    {"8bps", 1},
                                                    {"-5", 0},
                                                    {"+8bps", 0},
                                                    {"1.5 Mbps", 0},
                                                    {"100 mbps", 0},
                                                    {" 1 Mbps", 0},
                                                    {"", 0},
                                                    {"20000000 TBps", 0},
                                                    {"99999999999999999999", 0}};
  for (const auto& [text, expected] : cases) EXPECT_EQ(StringToBps(text), expected) << text;
}

TEST(UUID, MapsEverySpellingAndDerivesTheRest) {
  const std::string dns = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  for (const std::string& text :
       {dns, "{" + dns + "}", "urn:uuid:" + dns, std::string("6BA7B8109DAD11D180B400C04FD430C8")}) {
    EXPECT_EQ(UUIDMap(text).ToString(), dns);
  }
  // RFC 9562, appendix A.4.
  EXPECT_EQ(NewUUIDV5(UUIDMap(dns), "www.example.com").ToString(),
            "2ed6657d-e927-568b-95e1-2665a8aea6a2");
  // A lone brace isn't a braced id, so the result is derived from the text under the nil
  // namespace.
  EXPECT_EQ(UUIDMap("{"), NewUUIDV5(UUID(), "{"));
  // Drawn many at a time: none comes twice, past the end of a draw either.
  std::set<std::string> drawn;
  // A draw holds 32 ids, so 100 of them need at least three. Counted from zero, character 14 is
  // the version and character 19 the variant, whose top bits 10 leave 8, 9, a or b.
  for (int i = 0; i < 100; ++i) {
    const std::string id = NewUUIDV4().ToString();
    EXPECT_THAT(id, testing::MatchesRegex(".{14}4.{4}[89ab].{16}"));
    EXPECT_TRUE(drawn.insert(id).second) << id;
  }
}

TEST(HashType, RoundTripsThroughText) {
  EXPECT_EQ(Must(HashType::UnmarshalText("D41D8CD98F00B204E9800998ECF8427E")), MakeHash({}));
  EXPECT_EQ(ErrorText(HashType::UnmarshalText("d41d")), "invalid hash length");
  EXPECT_FALSE(HashType::UnmarshalText(std::string(33, '1')));
  EXPECT_FALSE(HashType().IsValid());
}

}  // namespace
}  // namespace kestrune
