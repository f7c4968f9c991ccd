/*
 * Checks the framing in both directions over a scripted stream: Frame writes through a
 * FramedStream and hands back the bytes that reached the stream beneath. Those bytes are compared
 * with a frame built by hand, decoded again, or damaged in one way at a time to see the reader
 * refuse them.
 */
#include "core/wire/snappy/framed_stream.h"

#include "tests/support/framing/decoder_check.h"
#include "tests/support/result_matchers.h"
#include "tests/support/streams.h"

namespace kestrune::snappy {
namespace {

using namespace test;

Bytes Frame(std::initializer_list<ByteView> writes) {
  const auto wire = std::make_shared<ScriptedStream>();
  FramedStream stream(wire);
  for (const ByteView bytes : writes) EXPECT_OK(stream.Write(bytes));
  return wire->written();
}

TEST(SnappyFramedStream, WritesThePublishedFraming) {
  // CRC-32C of "123456789" is e3069283, masked as the format asks.
  EXPECT_EQ(MaskedCrc(AsBytes("123456789")),
            ((0xe3069283u >> 15) | (0xe3069283u << 17)) + 0xa282ead8u);
  // Too short to be worth compressing, so it goes as it is.
  const Bytes wire = Frame({AsBytes("hello")});
  // The chunk's length, 9, counts four bytes of CRC and five of text.
  Bytes expected = Hex("ff060000 734e61507059 01090000");
  Bytes chunk(4);
  StoreLittleEndian<uint32_t>(chunk, MaskedCrc(AsBytes("hello")));
  expected.insert(expected.end(), chunk.begin(), chunk.end());
  const std::string_view hello = "hello";
  expected.insert(expected.end(), hello.begin(), hello.end());
  EXPECT_EQ(wire, expected);
}

TEST(SnappyFramedStream, DecodesWhateverTheNetworkDoesToIt) {
  // More than 65536 bytes, the most that one chunk may hold, so this Write has to make several.
  const Bytes big = PatternBytes(66000);
  const Bytes repetitive(3000, 'a');
  Bytes plain = big;
  plain.insert(plain.end(), repetitive.begin(), repetitive.end());
  plain.push_back('!');
  const Bytes wire = Frame({big, repetitive, AsBytes("!")});
  EXPECT_LT(wire.size(), plain.size());
  const auto decoder = [](StreamPtr stream) -> Result<StreamPtr> {
    return std::make_shared<FramedStream>(std::move(stream));
  };
  EXPECT_OK(CheckDecoder(decoder, wire, plain));
}

TEST(SnappyFramedStream, RefusesBrokenStreams) {
  const Bytes good = Frame({AsBytes("hello")});
  Bytes bad_crc = good;
  bad_crc.back() ^= 1;
  Bytes no_identifier(good.begin() + 10, good.end());
  Bytes reserved = good;
  // The identifier takes bytes 0 to 9, so byte 10 is the data chunk's type, and 11 to 13 are its
  // length.
  reserved[10] = 0x02;
  Bytes huge = good;
  huge[11] = huge[12] = huge[13] = 0xff;
  for (const Bytes& wire : {bad_crc, no_identifier, reserved, huge}) {
    FramedStream stream(std::make_shared<ScriptedStream>(wire));
    std::array<uint8_t, 16> buffer;
    EXPECT_FALSE(stream.Read(buffer));
  }
  // Padding and other skippable chunks are passed over.
  Bytes padded(good.begin(), good.begin() + 10);
  // Type fe with a length of three, then its three bytes.
  for (const uint8_t byte : Hex("fe030000 000000")) padded.push_back(byte);
  padded.insert(padded.end(), good.begin() + 10, good.end());
  FramedStream stream(std::make_shared<ScriptedStream>(padded));
  EXPECT_EQ(Must(ReadText(stream, 5)), "hello");
}

}  // namespace
}  // namespace kestrune::snappy
