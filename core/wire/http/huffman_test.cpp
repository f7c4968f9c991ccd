#include "core/wire/http/huffman.h"

#include <gtest/gtest.h>

namespace kestrune::http {
namespace {

Bytes Hex(std::string_view hex) {
  Bytes bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

TEST(Huffman, CodesTheWorkedExamples) {
  struct Case {
    std::string_view text;
    std::string_view coded;
  };
  const Case cases[] = {
      {"www.example.com", "f1e3c2e5f23a6ba0ab90f4ff"},
      {"no-cache", "a8eb10649cbf"},
      {"custom-key", "25a849e95ba97d7f"},
      {"custom-value", "25a849e95bb8e8b4bf"},
      {"302", "6402"},
      {"Mon, 21 Oct 2013 20:13:21 GMT", "d07abe941054d444a8200595040b8166e082a62d1bff"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HuffmanEncode(c.text), Hex(c.coded)) << c.text;
    EXPECT_EQ(HuffmanDecode(Hex(c.coded)).value(), c.text);
  }
  // Text that would not shrink stays as it is.
  EXPECT_EQ(HuffmanEncode("\x01\x02\x03"), std::nullopt);
  // Long strings take several length bytes on both sides.
  const std::string long_text(5000, 'a');
  EXPECT_EQ(HuffmanDecode(*HuffmanEncode(long_text)).value(), long_text);
}

TEST(Huffman, RefusesBadPadding) {
  for (std::string_view bad :
       {"f1e3c2e5f23a6ba0ab90f4fe", "f1e3c2e5f23a6ba0ab90f4ffff", "ffffffff"}) {
    EXPECT_TRUE(HuffmanDecode(Hex(bad)).error().Is(kErrHuffman)) << bad;
  }
  // A good string still decodes after a failure.
  EXPECT_EQ(HuffmanDecode(Hex("6402")).value(), "302");
}

}  // namespace
}  // namespace kestrune::http
