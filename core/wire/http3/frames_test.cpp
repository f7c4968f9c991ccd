/*
 * Pins down how HTTP/3 settings, frames, datagrams and capsules look on the wire, using bytes
 * written by hand. The frame and capsule tests build one run of bytes from several units, then
 * vary where it is cut or how much a read gives, since a peer's data can arrive split at any
 * point. Refusals are compared by error code and not merely by failure.
 */
#include "core/wire/http3/frames.h"

#include <gtest/gtest.h>

#include "core/wire/http3/capsule.h"
#include "core/wire/http3/errors.h"
#include "tests/support/hex.h"
#include "tests/support/streams.h"

namespace kestrune::http3 {
namespace {

using test::Hex;

TEST(Settings, RoundTripAndRefusals) {
  Settings settings;
  settings.qpack_max_table_capacity = 4096;
  settings.max_field_section_size = 65536;
  settings.enable_connect_protocol = true;
  settings.h3_datagram = true;
  settings.extra = {{0x2b603742, 1}};
  const Settings decoded = Settings::Decode(settings.Encode()).value();
  EXPECT_EQ(decoded.qpack_max_table_capacity, 4096u);
  EXPECT_EQ(decoded.max_field_section_size, 65536u);
  EXPECT_EQ(decoded.qpack_blocked_streams, 0u);
  EXPECT_TRUE(decoded.enable_connect_protocol);
  EXPECT_TRUE(decoded.h3_datagram);
  EXPECT_EQ(decoded.extra, settings.extra);
  EXPECT_TRUE(Settings::Decode(Hex("2100")).value().extra.empty());  // grease is dropped

  struct Bad {
    std::string_view payload;
    ErrorCode code;
  };
  // In order: 0x02 is an identifier reserved from HTTP/2; 0x33 is a flag, so 2 is out of range;
  // 0x08 comes twice; an identifier has no value after it; 0x40 opens a two-byte varint whose
  // second byte is absent. The last two break the layout of the frame itself, hence kErrFrame.
  for (const Bad& bad :
       {Bad{"0200", kErrSettings}, Bad{"3302", kErrSettings}, Bad{"08010801", kErrSettings},
        Bad{"01", kErrFrame}, Bad{"0140", kErrFrame}}) {
    auto result = Settings::Decode(Hex(bad.payload));
    ASSERT_FALSE(result) << bad.payload;
    EXPECT_TRUE(result.error().Is(bad.code)) << bad.payload << ": " << result.error().text();
    EXPECT_EQ(ApplicationCode(result.error()), bad.code == kErrSettings ? 0x109u : 0x106u);
  }
}

TEST(FrameReader, ReadsFramesCutAnywhere) {
  Bytes wire = Frame(kHeaders, Hex("0000d1"));
  Append(wire, Frame(kData, AsBytes(std::string(300, 'x'))));
  Append(wire, Frame(0x21, Hex("ffff")));  // grease: skipped by the caller
  Append(wire, Frame(kData, {}));
  for (size_t max_read : {size_t{1}, size_t{7}, test::kNever}) {
    auto stream =
        test::WithFaults(std::make_shared<test::ScriptedStream>(wire), {.max_read = max_read});
    FrameReader reader(*stream);
    auto first = reader.Next().value();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->type, kHeaders);
    EXPECT_EQ(reader.ReadWholePayload().value(), Hex("0000d1"));
    auto data = reader.Next().value();
    ASSERT_TRUE(data);
    EXPECT_EQ(data->length, 300u);
    uint8_t part[100];
    // Takes at most 100 of the 300 bytes, so at least 200 are still unread when Next is called
    // again.
    EXPECT_GT(reader.ReadPayload(part).value(), 0u);
    auto grease = reader.Next().value();  // the rest of the DATA is skipped
    ASSERT_TRUE(grease);
    EXPECT_EQ(grease->type, 0x21u);
    auto empty = reader.Next().value();
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->length, 0u);
    EXPECT_FALSE(reader.Next().value());  // a clean end between frames
  }
  // An end inside a header or a payload is a frame error, wherever it falls.
  for (size_t cut = 1; cut < wire.size(); ++cut) {
    auto stream = std::make_shared<test::ScriptedStream>(ByteView(wire).first(cut));
    FrameReader reader(*stream);
    Status status;
    while (status) {
      auto next = reader.Next();
      if (!next) {
        status = Fail(next.error());
        break;
      }
      if (!*next) break;
      status = reader.SkipPayload();
    }
    // The frames take 1+1+3 = 5 bytes, 1+2+300 = 303 (300 needs a two-byte length) and 1+1+2 = 4.
    // The two-byte empty DATA frame ends the wire, so its end is not among the cuts.
    const bool between_frames = cut == 5 || cut == 5 + 303 || cut == 5 + 303 + 4;
    EXPECT_EQ(status.has_value(), between_frames) << cut;
    if (!status) {
      EXPECT_TRUE(status.error().Is(kErrFrame)) << cut;
    }
  }
}

TEST(FrameReader, RefusesOversizedControlFrames) {
  Bytes wire;
  WriteFrameHeader(wire, kSettings, kMaxFramePayload + 1);
  auto stream = std::make_shared<test::ScriptedStream>(wire);
  FrameReader reader(*stream);
  ASSERT_TRUE(reader.Next().value());
  // Nothing follows the header in the stream, so getting this code, and not kErrFrame, shows that
  // the length is checked before the payload is waited for.
  EXPECT_TRUE(reader.ReadWholePayload().error().Is(kErrExcessiveLoad));
}

TEST(Datagram, CarriesTheQuarterStreamId) {
  const Bytes encoded = EncodeDatagram(8, Hex("00aabb"));
  // Request stream ids are multiples of four, so stream 8 travels as 8 / 4 = 2, one byte ahead of
  // the payload.
  EXPECT_EQ(encoded, Hex("0200aabb"));
  const Datagram decoded = DecodeDatagram(encoded).value();
  EXPECT_EQ(decoded.stream_id, 8u);
  EXPECT_EQ(ToBytes(decoded.payload), Hex("00aabb"));
  EXPECT_TRUE(DecodeDatagram({}).error().Is(kErrDatagram));
  EXPECT_TRUE(DecodeDatagram(Hex("d000000000000000")).error().Is(kErrDatagram));  // 2^60
  // The top bits 10 announce a four-byte varint, of which one byte is there.
  EXPECT_TRUE(DecodeDatagram(Hex("80")).error().Is(kErrDatagram));
}

TEST(Capsules, ParseCutAtEveryByte) {
  Bytes wire = EncodeCapsule(kDatagramCapsule, Hex("00010203"));
  Append(wire, EncodeCapsule(0x17, {}));  // grease: the caller skips it
  Append(wire, EncodeCapsule(0x01, Bytes(200, 7)));
  for (size_t cut = 0; cut <= wire.size(); ++cut) {
    CapsuleParser parser;
    std::vector<Capsule> got;
    for (ByteView part : {ByteView(wire).first(cut), ByteView(wire).subspan(cut)}) {
      ASSERT_TRUE(parser.Feed(part));
      while (auto capsule = parser.Next()) got.push_back(std::move(*capsule));
    }
    ASSERT_EQ(got.size(), 3u) << cut;
    EXPECT_EQ(got[0].value, Hex("00010203"));
    EXPECT_EQ(got[1].type, 0x17u);
    EXPECT_EQ(got[2].value.size(), 200u);
    EXPECT_TRUE(parser.Finish());
  }
  CapsuleParser cut_short;
  ASSERT_TRUE(cut_short.Feed(ByteView(wire).first(3)));
  EXPECT_TRUE(cut_short.Finish().error().Is(kErrMessage));

  // A length beyond the limit fails before its bytes arrive.
  CapsuleParser bounded(100);
  // 0x4065 is a two-byte varint for 101, one more than the limit of 100.
  EXPECT_TRUE(bounded.Feed(Hex("00 4065")).error().Is(kErrMessage));
}

}  // namespace
}  // namespace kestrune::http3
