#include "core/wire/brotli/decoder.h"

#include "base/encoding.h"
#include "tests/support/result_matchers.h"

namespace kestrune::brotli {
namespace {

using test::ErrorText;
using test::Must;

Bytes FromHex(std::string_view hex) { return Must(HexDecode(hex)); }

// Streams that the brotli program made.
constexpr char kHello[] = "1f10000024406a1064eaf09c1e";  // "hello hello hello"
constexpr char kWords[] =                                // a window of 1 KiB
    "a12801c02f3a39d203459206faad24e8b5d583a8220c41f28c744afa48c2a99d6b022de211fca20c";
constexpr char kZeros[] = "cfffff7ff82700e2b14020f7fe7f";  // 16 MiB of zeros

TEST(BrotliDecoder, DecodesWholeStreamsUpToTheLimit) {
  EXPECT_EQ(AsText(Must(Decompress(FromHex(kHello), 17))), "hello hello hello");
  EXPECT_EQ(AsText(Must(Decompress(FromHex(kWords), 100))),
            "The Kestrune window shows the proxies.");
  EXPECT_EQ(Must(Decompress(FromHex("3f"), 0)), Bytes());
  EXPECT_EQ(Must(Decompress(FromHex(kZeros), 16 << 20)), Bytes(16 << 20));
  // Refused from what the blocks declare, before their content is decoded.
  EXPECT_EQ(ErrorText(Decompress(FromHex(kZeros), 1 << 20)), "brotli: more than 1048576 bytes");
  EXPECT_EQ(ErrorText(Decompress(FromHex(kHello), 16)), "brotli: more than 16 bytes");
}

TEST(BrotliDecoder, RefusesWhatIsNotAStream) {
  const std::string hello = kHello;
  const std::string cases[] = {
      "",                                 // nothing at all
      hello.substr(0, hello.size() - 2),  // cut short
      hello + "00",                       // something after the end
      "11",                               // a window size that is reserved
      "7f",                               // padding after the last block that is not zero
      "1a00",                             // metadata in the last block
      "900010aabb",                       // ten bytes stored, and two of them there
  };
  for (const std::string& hex : cases) {
    EXPECT_FALSE(Decompress(FromHex(hex), 1 << 20)) << hex;
  }
}

}  // namespace
}  // namespace kestrune::brotli
