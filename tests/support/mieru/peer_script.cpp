#include "tests/support/mieru/peer_script.h"

namespace kestrune::test {
namespace {

using mieru::SegmentType;

// A half-mask for each mode, with the 16, 20, 24 or 28 set bits that the mode needs.
constexpr uint32_t kHalfMasks[] = {0x0f0f0f0f, 0x1f1f1f1f, 0x3f3f3f3f, 0x7f7f7f7f};
constexpr uint8_t kAgain = 10;
constexpr uint8_t kSpreadOffset = uint8_t(SegmentType::kDataClientToServerLowEntropy) - 2;

Result<ScriptedSegment> ReadSegment(ByteReader& reader) {
  const uint8_t kind = TRY(reader.U8());
  ScriptedSegment segment;
  if ((kind & 0x0f) >= kAgain) {
    segment.again = true;
    return segment;
  }
  mieru::Metadata& metadata = segment.metadata;
  metadata.type = SegmentType(2 + (kind & 0x0f));
  if (metadata.IsLowEntropy()) {
    // PeerSegments spreads a plain data segment into its low-entropy kind.
    metadata.type = metadata.type == SegmentType::kDataClientToServerLowEntropy
                        ? SegmentType::kDataClientToServer
                        : SegmentType::kDataServerToClient;
    const uint8_t mode = (kind >> 4 & 3) + 1;
    segment.spread = Spread{.mode = mode,
                            .half_mask = kHalfMasks[mode - 1],
                            .rotation = uint8_t(kind & 0x40 ? 5 : 0),
                            .padding_bit = (kind & 0x80) != 0};
  }
  metadata.timestamp = mieru::CurrentMinute();
  metadata.session_id = TRY(reader.U8());
  metadata.seq = TRY(reader.U16());
  metadata.unack_seq = TRY(reader.U16());
  metadata.window = TRY(reader.U16());
  metadata.fragment = TRY(reader.U8());
  metadata.status = mieru::SessionStatus(metadata.fragment & 1);
  const uint8_t padding = TRY(reader.U8());
  metadata.prefix_len = padding & 0x0f;
  metadata.suffix_len = padding >> 4;
  const size_t length = TRY(reader.U16());
  const ByteView payload = TRY(reader.Take(std::min(length, reader.remaining())));
  segment.payload.assign(payload.begin(), payload.end());
  return segment;
}

}  // namespace

std::vector<ScriptedSegment> ReadScript(ByteView script, size_t limit) {
  ByteReader reader(script);
  std::vector<ScriptedSegment> segments;
  while (segments.size() < limit) {
    Result<ScriptedSegment> segment = ReadSegment(reader);
    if (!segment) break;
    segments.push_back(std::move(*segment));
  }
  return segments;
}

Bytes WriteScript(std::span<const ScriptedSegment> segments) {
  ByteWriter out;
  for (const ScriptedSegment& segment : segments) {
    if (segment.again) {
      out.U8(kAgain);
      continue;
    }
    const mieru::Metadata& metadata = segment.metadata;
    uint8_t kind = uint8_t(metadata.type) - 2;
    if (const std::optional<Spread>& spread = segment.spread) {
      kind = uint8_t(kSpreadOffset + (metadata.type == SegmentType::kDataServerToClient)) |
             uint8_t((spread->mode - 1) << 4) | (spread->rotation != 0 ? 0x40 : 0) |
             (spread->padding_bit ? 0x80 : 0);
    }
    out.U8(kind)
        .U8(uint8_t(metadata.session_id))
        .U16(uint16_t(metadata.seq))
        .U16(uint16_t(metadata.unack_seq))
        .U16(metadata.window)
        .U8(metadata.IsSession() ? uint8_t(metadata.status) : metadata.fragment)
        .U8(uint8_t(metadata.prefix_len | metadata.suffix_len << 4))
        .U16(uint16_t(segment.payload.size()))
        .Put(segment.payload);
  }
  return out.Take();
}

std::vector<Bytes> SealScript(PeerSegments& peer, std::span<const ScriptedSegment> segments,
                              const std::optional<mieru::Metadata>& behind) {
  std::vector<Bytes> sealed;
  std::optional<Bytes> last;
  for (const ScriptedSegment& segment : segments) {
    if (!segment.again) {
      last = peer.Next(segment.metadata, segment.payload, segment.spread);
    } else if (!last) {
      continue;
    }
    sealed.push_back(*last);
    if (behind) sealed.push_back(peer.Next(*behind));
  }
  return sealed;
}

}  // namespace kestrune::test
