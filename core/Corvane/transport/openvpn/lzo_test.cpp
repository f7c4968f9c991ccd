/*
 * Feeds the decompressor packets that Compressed makes with the real LZO compressor, since the
 * code under test leaves its own payloads uncompressed, plus hand-written ones for the framing
 * byte and for bad input.
 */
#include "core/Corvane/transport/openvpn/lzo.h"

#include <lzo/lzo1x.h>

#include "tests/support/result_matchers.h"

namespace kestrune::openvpn {
namespace {

using test::ErrorText;
using test::Must;

Buffer Compressed(ByteView plain) {
  EXPECT_EQ(lzo_init(), LZO_E_OK);
  Bytes work(LZO1X_1_MEM_COMPRESS);
  // n + n/16 + 64 + 3 is the most LZO1X makes of n bytes that do not compress; the leading 1 is
  // the framing byte.
  Buffer out(1 + plain.size() + plain.size() / 16 + 64 + 3);
  out.data()[0] = kLzoCompressed;
  lzo_uint size = out.size() - 1;
  EXPECT_EQ(lzo1x_1_compress(plain.data(), plain.size(), out.data() + 1, &size, work.data()),
            LZO_E_OK);
  out.Truncate(1 + size);
  return out;
}

Buffer Of(Bytes bytes) { return Buffer::CopyOf(bytes); }

TEST(Lzo, TakesTheFramingApart) {
  const Bytes plain(4000, 'a');
  const Buffer packed = Compressed(plain);
  EXPECT_LT(packed.size(), 100);
  EXPECT_EQ(ToBytes(Must(Lzo1xDecompressSafe(Buffer::CopyOf(packed.view()))).view()), plain);
  EXPECT_EQ(ToBytes(Must(Lzo1xDecompressSafe(Of({0xfa, 1, 2}))).view()), (Bytes{1, 2}));
  EXPECT_TRUE(Must(Lzo1xDecompressSafe(Of({0xfa}))).empty());
  EXPECT_TRUE(Must(Lzo1xDecompressSafe(Of({0x66}))).empty());
  EXPECT_EQ(ToBytes(Lzo1xCompressSafe(Bytes{7}).view()), (Bytes{0xfa, 7}));
  // No framing byte at all, an unknown one, and a stream that is broken.
  for (const Bytes& bad : {Bytes{}, Bytes{0, 1}, Bytes{0x66, 0xff, 0xff}}) {
    EXPECT_EQ(ErrorText(Lzo1xDecompressSafe(Of(bad))), "lzo decompression failed");
  }
}

// A small packet must not unpack into more than an IP packet can be.
TEST(Lzo, BoundsWhatItUnpacks) {
  // 65535 bytes still unpack; one byte more must fail, though it arrives in under 1000.
  EXPECT_OK(Lzo1xDecompressSafe(Compressed(Bytes(kMaxLzoOutput, 'b'))));
  const Buffer bomb = Compressed(Bytes(kMaxLzoOutput + 1, 'b'));
  EXPECT_LT(bomb.size(), 1000);
  EXPECT_EQ(ErrorText(Lzo1xDecompressSafe(Buffer::CopyOf(bomb.view()))),
            "lzo decompression failed");
}

}  // namespace
}  // namespace kestrune::openvpn
