/*
 * Checks QPACK against byte strings written out by hand, so that both directions are held to the
 * wire format and not just to each other. The table tests feed OnEncoderStream, compare the
 * feedback it gives, then decode sections that point into the table built so far, so the order of
 * calls within a test matters. The refusal tests also compare the error code.
 */
#include "core/wire/http3/qpack.h"

#include <gtest/gtest.h>

#include "tests/support/hex.h"

namespace kestrune::http3 {
namespace {

using test::Hex;

// A refused section is recorded as a failure and gives an empty list, so the caller's comparison
// never reads a result that is not there.
std::vector<Field> Decode(QpackDecoder& decoder, std::string_view hex, uint64_t stream,
                          Bytes& feedback) {
  auto fields = decoder.DecodeFieldSection(Hex(hex), stream, feedback);
  EXPECT_TRUE(fields.has_value()) << hex << ": " << (fields ? "" : fields.error().text());
  return fields ? *fields : std::vector<Field>{};
}

TEST(Qpack, PrefixedIntegers) {
  struct Case {
    int prefix;
    uint64_t value;
    std::string_view hex;
  };
  // From 2^prefix - 1 on, the prefix is all ones and the rest follows in groups of seven bits,
  // lowest first. 1337 with 5 bits: 31 leaves 1306 = 10 * 128 + 26, hence 1f 9a 0a. 62 still fits
  // six bits, while 63 needs a closing 00.
  for (const Case& c :
       {Case{5, 10, "0a"}, Case{5, 1337, "1f9a0a"}, Case{8, 42, "2a"}, Case{6, 62, "3e"},
        Case{6, 63, "3f00"}, Case{7, (uint64_t{1} << 62) - 1, "7f80ffffffffffffff3f"}}) {
    Bytes out;
    WritePrefixedInteger(out, c.prefix, 0, c.value);
    EXPECT_EQ(out, Hex(c.hex)) << c.value;
    ByteReader reader(out);
    EXPECT_EQ(ReadPrefixedInteger(reader, c.prefix).value(), c.value);
  }
  // Beyond 62 bits, and continued forever.
  for (std::string_view bad : {"7f80ffffffffffffff40", "7fffffffffffffffffffff01"}) {
    const Bytes bytes = Hex(bad);
    ByteReader reader(bytes);
    EXPECT_FALSE(ReadPrefixedInteger(reader, 7)) << bad;
  }
}

TEST(Qpack, StaticTableAndLiterals) {
  ASSERT_EQ(StaticTable().size(), 99u);
  EXPECT_EQ(StaticTable()[98].value, "sameorigin");
  QpackDecoder decoder(0, 1 << 16);
  Bytes feedback;
  // 51 is a literal whose name is static index 1; 0b is the value's length, 11.
  EXPECT_EQ(Decode(decoder, "0000510b2f696e6465782e68746d6c", 0, feedback),
            (std::vector<Field>{{":path", "/index.html"}}));
  EXPECT_EQ(Decode(decoder, "0000d1d7c1", 0, feedback),
            (std::vector<Field>{{":method", "GET"}, {":scheme", "https"}, {":path", "/"}}));
  EXPECT_TRUE(feedback.empty());  // nothing referred to the dynamic table

  const std::vector<Field> fields = {{":status", "200"},
                                     {"content-type", "text/html; charset=utf-8"},
                                     {"server", "kestrune"},
                                     {"x-custom", std::string(300, 'z')},
                                     {"x-raw", "\x01\x02"}};
  const Bytes encoded = EncodeFieldSection(fields);
  EXPECT_EQ(encoded[0], 0x00);
  EXPECT_EQ(encoded[2], 0xd9);  // :status 200 is static index 25
  EXPECT_EQ(decoder.DecodeFieldSection(encoded, 0, feedback).value(), fields);
}

TEST(Qpack, DynamicTableFromTheEncoderStream) {
  // bd 01 adds 61 + 128 to the 31 of the prefix: 220. The entries count 10 + 15 + 32 = 57 and 5 +
  // 12 + 32 = 49 bytes, and the answer 02 reports two inserts.
  QpackDecoder decoder(220, 1 << 16);
  // Capacity 220, then :authority and :path by static name reference.
  EXPECT_EQ(decoder
                .OnEncoderStream(Hex("3fbd01c00f7777772e6578616d706c652e636f6d"
                                     "c10c2f73616d706c652f70617468"))
                .value(),
            Hex("02"));
  // In 03 81 the required count is 3 - 1 = 2 and, the sign bit being set, the base is 2 - 1 - 1 =
  // 0; 10 and 11 then name entries 0 and 1.
  Bytes feedback;
  // Base 0: both lines are post-base.
  EXPECT_EQ(Decode(decoder, "03811011", 4, feedback),
            (std::vector<Field>{{":authority", "www.example.com"}, {":path", "/sample/path"}}));
  EXPECT_EQ(feedback, Hex("84"));  // section acknowledged

  EXPECT_EQ(
      decoder.OnEncoderStream(Hex("4a637573746f6d2d6b65790c637573746f6d2d76616c7565")).value(),
      Hex("01"));
  EXPECT_EQ(decoder.OnEncoderStream(Hex("02")).value(), Hex("01"));  // duplicate of entry 0
  // Count and base are 5 - 1 = 4, so 80 names entry 3, the duplicate, and 81 names entry 2.
  feedback.clear();
  EXPECT_EQ(
      Decode(decoder, "050080c181", 8, feedback),
      (std::vector<Field>{
          {":authority", "www.example.com"}, {":path", "/"}, {"custom-key", "custom-value"}}));
  EXPECT_EQ(decoder.size(), 217u);

  // A fifth entry of 54 bytes evicts the oldest; a section naming it then fails.
  ASSERT_TRUE(decoder.OnEncoderStream(Hex("4a637573746f6d2d6b65790c637573746f6d2d76616c7565")));
  // 217 + 54 would be 271; without the oldest entry's 57 it is 214.
  EXPECT_LE(decoder.size(), 220u);
  EXPECT_FALSE(decoder.DecodeFieldSection(Hex("0200"
                                              "83"),
                                          12, feedback));  // RIC 1, entry 0
}

TEST(Qpack, EncoderStreamCutAtEveryByte) {
  const Bytes stream = Hex(
      "3fbd01c00f7777772e6578616d706c652e636f6d4a637573746f6d2d6b65790c637573746f6d2d76616c756501");
  // The first and last cuts leave one half empty. Wherever the cut falls, the first call must
  // succeed and keep the unfinished instruction for the second: two inserts and a duplicate make
  // three.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    QpackDecoder decoder(220, 1 << 16);
    ASSERT_TRUE(decoder.OnEncoderStream(ByteView(stream).first(cut))) << cut;
    ASSERT_TRUE(decoder.OnEncoderStream(ByteView(stream).subspan(cut))) << cut;
    EXPECT_EQ(decoder.insert_count(), 3u) << cut;
  }
}

TEST(Qpack, RefusesWhatBreaksItsBounds) {
  struct Case {
    const char* what;
    uint64_t capacity;
    std::string_view encoder_stream;
  };
  // 3f46 asks for 31 + 70 = 101 where 100 is the maximum; 3f09 sets 40, less than the entry's 54;
  // ff24 is static index 63 + 36 = 99, one past the last.
  const Case cases[] = {
      {"capacity above the announced maximum", 100, "3f46"},
      {"entry larger than the table", 40,
       "3f09"
       "4a637573746f6d2d6b65790c637573746f6d2d76616c7565"},
      {"static index beyond the table", 220, "3fbd01ff2400"},
      {"dynamic name that does not exist", 220, "3fbd018000"},
      {"duplicate of nothing", 220, "3fbd0100"},
      {"insert while the capacity is 0", 0, "c00f7777772e6578616d706c652e636f6d"},
  };
  for (const Case& c : cases) {
    QpackDecoder decoder(c.capacity, 1 << 16);
    EXPECT_TRUE(decoder.OnEncoderStream(Hex(c.encoder_stream)).error().Is(kErrQpackEncoderStream))
        << c.what;
  }
  // A string announced longer than the table could ever hold fails before its bytes arrive.
  QpackDecoder decoder(220, 1 << 16);
  // 7f ff 01 announces 127 + 127 + 128 = 382 bytes. Taken for an instruction merely cut short, it
  // would be kept and the call would succeed.
  EXPECT_FALSE(decoder.OnEncoderStream(Hex("3fbd01c07fff01")));

  QpackDecoder sections(220, 200);
  ASSERT_TRUE(sections.OnEncoderStream(Hex("3fbd01c00f7777772e6578616d706c652e636f6d")));
  Bytes feedback;
  struct Bad {
    const char* what;
    std::string_view section;
    ErrorCode code;
  };
  // With one entry inserted, 02 stands for a count of 1 and 03 for 2. 220 / 32 allows 6 entries,
  // so the full range is 12, which 0e exceeds. 0281 puts the base at 1 - 1 - 1 = -1.
  const Bad bad[] = {
      {"refers to an insert still to come", "0300", kErrQpackDecompressionFailed},
      {"encoded count beyond the full range", "0e00", kErrQpackDecompressionFailed},
      {"negative base below zero", "0281", kErrQpackDecompressionFailed},
      {"dynamic index below the oldest entry", "020081", kErrQpackDecompressionFailed},
      {"post-base index at the required count", "020010", kErrQpackDecompressionFailed},
      {"static index beyond the table", "0000ff24", kErrQpackDecompressionFailed},
      {"truncated literal", "0000510b2f69", kErrQpackDecompressionFailed},
      {"bad huffman", "00005181ff", kErrQpackDecompressionFailed},
      // Five references of a 57-byte entry decode to more than 200 bytes.
      {"expands past the section limit", "02008080808080", kErrFieldSectionTooLarge},
  };
  for (const Bad& b : bad) {
    auto decoded = sections.DecodeFieldSection(Hex(b.section), 0, feedback);
    ASSERT_FALSE(decoded) << b.what;
    EXPECT_TRUE(decoded.error().Is(b.code)) << b.what << ": " << decoded.error().text();
  }
}

TEST(Qpack, DecoderStreamOfOurStaticEncoder) {
  QpackDecoderStreamReader reader;
  EXPECT_TRUE(reader.OnDecoderStream(Hex("44")));  // cancellation of stream 4
  EXPECT_TRUE(reader.OnDecoderStream(Hex("7f")));  // cut short
  // Completes the 7f before it: cancellation of stream 63 + 1 = 64. Without that kept byte, 01
  // would be an increment and fail, as on the fresh reader below.
  EXPECT_TRUE(reader.OnDecoderStream(Hex("01")));
  EXPECT_FALSE(QpackDecoderStreamReader().OnDecoderStream(Hex("84")));  // nothing to acknowledge
  EXPECT_FALSE(QpackDecoderStreamReader().OnDecoderStream(Hex("01")));  // nor to count
}

}  // namespace
}  // namespace kestrune::http3
