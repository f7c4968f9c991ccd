#include "core/Corvane/transport/mieru/segment.h"

#include <gtest/gtest.h>

#include <bit>

#include "platform/random.h"
#include "tests/support/hex.h"
#include "tests/support/mieru/peer_segments.h"
#include "tests/support/result_matchers.h"
#include "tests/support/streams.h"

namespace kestrune::mieru {
namespace {

using namespace test;

constexpr uint32_t kMinute = 29'000'000;

Metadata LowEntropyMetadata(const Spread& spread, size_t body) {
  const size_t per_chunk = spread.mode + 3;
  return {.type = SegmentType::kDataServerToClientLowEntropy,
          .timestamp = kMinute,
          .session_id = 9,
          .payload_len = uint16_t((body + per_chunk - 1) / per_chunk * 8),
          .low_entropy_mode = spread.mode,
          .half_mask = spread.half_mask,
          .extracted_len = uint16_t(body),
          .mask_rotation = spread.rotation};
}

// What a receiver makes of `spread_body` and a tag behind it, under metadata that has crossed the
// wire.
Result<Bytes> Gather(const Metadata& sent, ByteView spread_body) {
  const Metadata metadata = TRY(DecodeMetadata(EncodeMetadata(sent), kMinute));
  Bytes sealed(spread_body.begin(), spread_body.end());
  const Bytes tag(kTagSize, 0xa5);
  Append(sealed, tag);
  const MutableBytes gathered = TRY(GatherPayload(metadata, sealed));
  if (AsText(gathered.last(kTagSize)) != AsText(tag)) return Fail("the tag moved wrongly");
  return Bytes(gathered.begin(), gathered.end() - kTagSize);
}

TEST(MieruLowEntropy, GathersThePublishedExample) {
  const Spread spread{.mode = 1, .half_mask = 0x0f0f0f0f};
  const Metadata metadata = LowEntropyMetadata(spread, 4);
  EXPECT_EQ(Must(Gather(metadata, Hex("0102030405060708"))), Hex("12345678"));
  EXPECT_EQ(Must(Gather(metadata, Hex("f1f2f3f4f5f6f7f8"))), Hex("12345678"));
  // The peer of the other tests spreads it the same way.
  EXPECT_EQ(SpreadBody(Hex("12345678"), spread), Hex("0102030405060708"));
  EXPECT_EQ(SpreadBody(Hex("12345678"), {.half_mask = 0x0f0f0f0f, .padding_bit = true}),
            Hex("f1f2f3f4f5f6f7f8"));
}

// A half-mask with `bits` of its 32 bits set, at random.
uint32_t RandomHalfMask(int bits) {
  uint32_t mask = 0;
  while (std::popcount(mask) < bits) mask |= uint32_t{1} << platform::RandomBelow(32);
  return mask;
}

TEST(MieruLowEntropy, GathersWhatAPeerSpreadsInEveryModeAndRotation) {
  // Past 64 chunks the rotation starts over.
  const size_t bodies[] = {1, 3, 4, 5, 7, 8, 9, 100, 600};
  const uint8_t rotations[] = {0, 1, 7, 15, 16, 48, 240};
  for (uint8_t mode = 1; mode <= 4; ++mode) {
    for (const uint8_t rotation : rotations) {
      for (const size_t size : bodies) {
        const Spread spread{.mode = mode,
                            .half_mask = RandomHalfMask(4 * (mode + 3)),
                            .rotation = rotation,
                            .padding_bit = size % 2 == 1};
        const Bytes body = PatternBytes(size, size + mode);
        const Result<Bytes> got =
            Gather(LowEntropyMetadata(spread, size), SpreadBody(body, spread));
        EXPECT_TRUE(got && *got == body) << "mode " << int(mode) << ", rotation " << int(rotation)
                                         << ", " << size << " bytes, mask " << spread.half_mask
                                         << ": " << (got ? "wrong bytes" : got.error().text());
      }
    }
  }
}

// Flips bit `bit`, counted from the lowest, of chunk `index`.
void FlipBit(Bytes& chunks, size_t index, int bit) {
  chunks[index * 8 + 7 - bit / 8] ^= 1 << bit % 8;
}

TEST(MieruLowEntropy, RefusesSegmentsThatNoChunkingProduces) {
  const Spread spread{.mode = 2, .half_mask = 0x0f0f0fff, .rotation = 3};
  const Bytes body = PatternBytes(12);  // two chunks of five bytes and a short one of two
  const Bytes chunks = SpreadBody(body, spread);
  ASSERT_EQ(Must(Gather(LowEntropyMetadata(spread, body.size()), chunks)), body);
  const uint64_t mask = uint64_t(spread.half_mask) << 32 | spread.half_mask;
  const int padding_of_middle = std::countr_zero(~std::rotr(mask, 3));
  // Above the short chunk's 16 bits of body the mask's bits are padding.
  uint64_t last = std::rotr(mask, 6);
  for (int i = 0; i < 16; ++i) last &= last - 1;
  const int unused_of_last = std::countr_zero(last);
  struct Case {
    std::string_view name;
    std::function<void(Metadata&, Bytes&)> change;
    std::string_view error;
  };
  const Case cases[] = {
      {"mode off", [](Metadata& m, Bytes&) { m.low_entropy_mode = 0; },
       "mieru: unknown low entropy mode 0"},
      {"mode 5", [](Metadata& m, Bytes&) { m.low_entropy_mode = 5; },
       "mieru: unknown low entropy mode 5"},
      {"rotation 17", [](Metadata& m, Bytes&) { m.mask_rotation = 17; },
       "mieru: unknown low entropy mask rotation 17"},
      {"half-mask of mode 1", [](Metadata& m, Bytes&) { m.half_mask = 0x0f0f0f0f; },
       "mieru: low entropy half-mask 0f0f0f0f does not fit mode 2"},
      {"a chunk too many", [](Metadata& m, Bytes&) { m.payload_len += 8; },
       "mieru: low entropy payload of 32 bytes cannot hold 12"},
      {"a body longer than the chunks hold", [](Metadata& m, Bytes&) { m.extracted_len = 16; },
       "mieru: low entropy payload of 24 bytes cannot hold 16"},
      {"a body above the limit",
       [](Metadata& m, Bytes&) {
         m.extracted_len = 32770;
         m.payload_len = 32770 / 5 * 8;
       },
       "mieru: data payload of 32770 bytes is above 32768"},
      {"padding of the first chunk", [](Metadata&, Bytes& c) { FlipBit(c, 0, 63); },
       "mieru: low entropy chunk 0 breaks its padding"},
      {"padding of the middle chunk",
       [&](Metadata&, Bytes& c) { FlipBit(c, 1, padding_of_middle); },
       "mieru: low entropy chunk 1 breaks its padding"},
      {"unused mask bit of the short chunk",
       [&](Metadata&, Bytes& c) { FlipBit(c, 2, unused_of_last); },
       "mieru: low entropy chunk 2 breaks its padding"},
  };
  for (const Case& row : cases) {
    Metadata metadata = LowEntropyMetadata(spread, body.size());
    Bytes changed = chunks;
    row.change(metadata, changed);
    changed.resize(metadata.payload_len);
    const Result<Bytes> got = Gather(metadata, changed);
    EXPECT_EQ(got ? "accepted" : got.error().text(), row.error) << row.name;
  }
}

}  // namespace
}  // namespace kestrune::mieru
