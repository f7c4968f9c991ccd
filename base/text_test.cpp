#include "base/text.h"

#include "base/encoding.h"
#include "tests/support/result_matchers.h"

namespace kestrune {
namespace {

using test::ErrorText;
using test::FailedWith;
using test::Must;
using testing::ElementsAre;

TEST(Text, SplittingKeepsEmptyPiecesAndFieldsDoNot) {
  EXPECT_THAT(Split(",a,,b,", ","), ElementsAre("", "a", "", "b", ""));
  EXPECT_THAT(Split("", ","), ElementsAre(""));
  EXPECT_THAT(Split("a::b::c", "::", 2), ElementsAre("a", "b::c"));
  EXPECT_THAT(Fields(" a \t b\n"), ElementsAre("a", "b"));
  EXPECT_EQ(ReplaceAll("aaa", "aa", "a"), "aa");
  EXPECT_EQ(ReplaceAll("abc", "", "x"), "abc");
  EXPECT_EQ(Trim(" \n "), "");
}

TEST(Text, IntegersNeverWrap) {
  EXPECT_EQ(Must(ParseInt<int64_t>("-9223372036854775808")), INT64_MIN);
  EXPECT_EQ(Must(ParseInt<uint64_t>("18446744073709551615")), UINT64_MAX);
  EXPECT_EQ(Must(ParseInt("+010")), 10);
  EXPECT_EQ(Must(ParseInt("-0x1F", 0)), -31);
  EXPECT_EQ(Must(ParseInt("010", 0)), 8);
  EXPECT_EQ(ErrorText(ParseInt<uint16_t>("65536")), R"(parsing "65536": value out of range)");
  EXPECT_TRUE(FailedWith(ParseInt<int8_t>("-129"), kErrRange));
  EXPECT_TRUE(FailedWith(ParseInt<uint64_t>("18446744073709551616"), kErrRange));
  EXPECT_TRUE(FailedWith(ParseInt<unsigned>("-1"), kErrSyntax));
  for (const char* text : {"", "-", "+-1", " 1", "1 ", "1.0", "0x", "0x-1", "08"}) {
    EXPECT_TRUE(FailedWith(ParseInt(text, 0), kErrSyntax)) << text;
  }
}

TEST(Text, OnlyShortestFormsOfRealCodePointsAreUtf8) {
  EXPECT_TRUE(IsValidUtf8("aé香😀"));
  for (const char* bad : {"\x80", "\xc0\xaf", "\xe9\xa6", "\xed\xa0\x80", "\xf4\x90\x80\x80"}) {
    EXPECT_FALSE(IsValidUtf8(bad)) << Quote(bad);
  }
  EXPECT_EQ(ToValidUtf8("\xe9z😀é"), "\uFFFDz😀é");
  EXPECT_EQ(Quote("香\"\\\n\x01\xff"), R"("香\"\\\n\x01\xff")");
  // U+009B would start a terminal's command as ESC [ does; U+00A0 is no control.
  EXPECT_EQ(Quote("a\xc2\x9b"
                  "2J\xc2\x85\xc2\xa0"),
            "\"a\\u009b2J\\u0085\xc2\xa0\"");
}

TEST(Encoding, Base64FollowsRfc4648) {
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(Base64Encode(plain), encoded);
    EXPECT_EQ(Must(Base64Decode(encoded)), ToBytes(plain));
  }
  EXPECT_EQ(Base64Encode("\xfb\xff"), "+/8=");
  EXPECT_EQ(Base64Encode("\xfb\xff", Base64::kRawUrl), "-_8");
  EXPECT_EQ(Must(Base64Decode("-_\r\n8", Base64::kRawUrl)), ToBytes("\xfb\xff"));
}

TEST(Encoding, Base64TakesOnlyTheGivenForm) {
  for (const char* text : {"Zg", "Zg=", "Zg===", "Z===", "Zg==Zg==", "-_8=", "Zm 9v", "===="}) {
    EXPECT_FALSE(Base64Decode(text)) << text;
  }
  EXPECT_FALSE(Base64Decode("Zg==", Base64::kRawStandard));
  EXPECT_FALSE(Base64Decode("Zm9vY", Base64::kRawStandard));
}

TEST(Encoding, HexAndPercentEscapes) {
  EXPECT_EQ(HexEncode(Must(HexDecode("00Ff1a"))), "00ff1a");
  EXPECT_FALSE(HexDecode("abc"));
  EXPECT_FALSE(HexDecode("0g"));
  EXPECT_EQ(QueryEscape("a b+é/~"), "a+b%2B%C3%A9%2F~");
  EXPECT_EQ(Must(QueryUnescape("a+b%2b")), "a b+");
  EXPECT_EQ(Must(PercentDecode("a+%2541")), "a+%41");
  for (const char* text : {"%", "%4", "%4g"}) EXPECT_FALSE(PercentDecode(text)) << text;
}

}  // namespace
}  // namespace kestrune
