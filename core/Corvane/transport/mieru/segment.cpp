#include "core/Corvane/transport/mieru/segment.h"

#include <bit>

#include "core/Corvane/transport/mieru/keys.h"

namespace kestrune::mieru {
namespace {

constexpr size_t kChunkSize = 8;

// How many bytes of the body one chunk carries: 4 under mode 1, up to 7 under mode 4.
size_t BytesPerChunk(uint8_t mode) { return mode + 3; }

bool KnownRotation(uint8_t rotation) { return rotation < 16 || rotation % 16 == 0; }

// The mask of chunk `index`: the half-mask twice over, turned by `index` steps of the rotation,
// right for 1 to 15 and left by the sixteens above.
uint64_t ChunkMask(const Metadata& m, size_t index) {
  const uint64_t mask = uint64_t(m.half_mask) << 32 | m.half_mask;
  const uint64_t steps = index % 64;
  if (m.mask_rotation < 16) return std::rotr(mask, int(steps * m.mask_rotation % 64));
  return std::rotl(mask, int(steps * (m.mask_rotation / 16) % 64));
}

// The lowest `count` set bits of `mask`.
uint64_t LowestBits(uint64_t mask, size_t count) {
  uint64_t kept = 0;
  for (; count > 0 && mask != 0; --count) {
    kept |= mask & -mask;
    mask &= mask - 1;
  }
  return kept;
}

// The bits of `word` under `mask`, packed from the lowest up.
uint64_t ExtractBits(uint64_t word, uint64_t mask) {
  uint64_t packed = 0;
  for (uint64_t bit = 1; mask != 0; bit <<= 1, mask &= mask - 1) {
    if ((word & mask & -mask) != 0) packed |= bit;
  }
  return packed;
}

// The low-entropy fields of data metadata, which must describe chunks that can hold the body.
Status DecodeLowEntropy(ByteView plain, Metadata& m) {
  m.low_entropy_mode = plain[1];
  m.half_mask = LoadBigEndian<uint32_t>(plain.subspan(25));
  m.extracted_len = LoadBigEndian<uint16_t>(plain.subspan(29));
  m.mask_rotation = plain[31];
  if (m.low_entropy_mode < 1 || m.low_entropy_mode > 4) {
    return Fail("mieru: unknown low entropy mode {}", m.low_entropy_mode);
  }
  if (!KnownRotation(m.mask_rotation)) {
    return Fail("mieru: unknown low entropy mask rotation {}", m.mask_rotation);
  }
  const size_t per_chunk = BytesPerChunk(m.low_entropy_mode);
  if (size_t(std::popcount(m.half_mask)) * 2 != per_chunk * 8) {
    return Fail("mieru: low entropy half-mask {:08x} does not fit mode {}", m.half_mask,
                m.low_entropy_mode);
  }
  if (m.payload_len != (m.extracted_len + per_chunk - 1) / per_chunk * kChunkSize) {
    return Fail("mieru: low entropy payload of {} bytes cannot hold {}", m.payload_len,
                m.extracted_len);
  }
  return {};
}

}  // namespace

bool Metadata::IsData() const {
  return type == SegmentType::kDataClientToServer || type == SegmentType::kDataServerToClient ||
         IsLowEntropy();
}

bool Metadata::IsAck() const {
  return type == SegmentType::kAckClientToServer || type == SegmentType::kAckServerToClient;
}

bool Metadata::SentBy(bool client) const {
  switch (type) {
    case SegmentType::kCloseSessionRequest:
    case SegmentType::kCloseSessionResponse:
      return true;
    case SegmentType::kOpenSessionRequest:
    case SegmentType::kDataClientToServer:
    case SegmentType::kAckClientToServer:
    case SegmentType::kDataClientToServerLowEntropy:
      return client;
    default:
      return !client;
  }
}

uint32_t CurrentMinute() { return uint32_t(UnixSeconds() / 60); }

std::array<uint8_t, kMetadataSize> EncodeMetadata(const Metadata& m) {
  std::array<uint8_t, kMetadataSize> out{};
  const MutableBytes bytes(out);
  out[0] = uint8_t(m.type);
  StoreBigEndian<uint32_t>(bytes.subspan(2), m.timestamp);
  StoreBigEndian<uint32_t>(bytes.subspan(6), m.session_id);
  StoreBigEndian<uint32_t>(bytes.subspan(10), m.seq);
  if (m.IsSession()) {
    out[14] = uint8_t(m.status);
    StoreBigEndian<uint16_t>(bytes.subspan(15), m.payload_len);
    out[17] = m.suffix_len;
  } else {
    StoreBigEndian<uint32_t>(bytes.subspan(14), m.unack_seq);
    StoreBigEndian<uint16_t>(bytes.subspan(18), m.window);
    out[20] = m.fragment;
    out[21] = m.prefix_len;
    StoreBigEndian<uint16_t>(bytes.subspan(22), m.payload_len);
    out[24] = m.suffix_len;
    if (m.IsLowEntropy()) {
      out[1] = m.low_entropy_mode;
      StoreBigEndian<uint32_t>(bytes.subspan(25), m.half_mask);
      StoreBigEndian<uint16_t>(bytes.subspan(29), m.extracted_len);
      out[31] = m.mask_rotation;
    }
  }
  return out;
}

SegmentLengths LengthsOf(ByteView encoded) {
  if (Metadata{.type = SegmentType(encoded[0])}.IsSession()) {
    return {.payload = LoadBigEndian<uint16_t>(encoded.subspan(15)), .suffix = encoded[17]};
  }
  return {.prefix = encoded[21],
          .payload = LoadBigEndian<uint16_t>(encoded.subspan(22)),
          .suffix = encoded[24]};
}

Result<Metadata> DecodeMetadata(ByteView plain, uint32_t minute) {
  if (plain.size() != kMetadataSize) return Fail("mieru: metadata must be {} bytes", kMetadataSize);
  const uint8_t type = plain[0];
  if (type < 2 || type > 11) return Fail("mieru: unknown segment type {}", type);
  Metadata m;
  m.type = SegmentType(type);
  m.timestamp = LoadBigEndian<uint32_t>(plain.subspan(2));
  const int64_t skew = int64_t(m.timestamp) - int64_t(minute);
  if (skew < -1 || skew > 1) return Fail("mieru: segment timestamp is off by {} minutes", skew);
  m.session_id = LoadBigEndian<uint32_t>(plain.subspan(6));
  m.seq = LoadBigEndian<uint32_t>(plain.subspan(10));
  if (m.IsSession()) {
    if (plain[14] > 1) return Fail("mieru: unknown session status {}", plain[14]);
    m.status = SessionStatus(plain[14]);
    m.payload_len = LoadBigEndian<uint16_t>(plain.subspan(15));
    m.suffix_len = plain[17];
    if (m.payload_len > kMaxSessionPayload) {
      return Fail("mieru: session payload of {} bytes is above {}", m.payload_len,
                  kMaxSessionPayload);
    }
  } else {
    m.unack_seq = LoadBigEndian<uint32_t>(plain.subspan(14));
    m.window = LoadBigEndian<uint16_t>(plain.subspan(18));
    m.fragment = plain[20];
    m.prefix_len = plain[21];
    m.payload_len = LoadBigEndian<uint16_t>(plain.subspan(22));
    m.suffix_len = plain[24];
    if (m.IsLowEntropy()) TRY(DecodeLowEntropy(plain, m));
    const size_t body = m.IsLowEntropy() ? m.extracted_len : m.payload_len;
    if (body > kMaxStreamPayload) {
      return Fail("mieru: data payload of {} bytes is above {}", body, kMaxStreamPayload);
    }
  }
  return m;
}

Result<MutableBytes> GatherPayload(const Metadata& m, MutableBytes sealed) {
  if (!m.IsLowEntropy() || sealed.empty()) return sealed;
  if (sealed.size() != m.payload_len + kTagSize) {
    return Fail("mieru: sealed payload of {} bytes for {}", sealed.size(), m.payload_len);
  }
  // Each chunk's bytes are read before its body bytes are written, which never reach the next.
  const size_t per_chunk = BytesPerChunk(m.low_entropy_mode);
  uint64_t padding = 0;
  for (size_t index = 0, at = 0; at < m.extracted_len; ++index, at += per_chunk) {
    const size_t count = std::min<size_t>(per_chunk, m.extracted_len - at);
    const uint64_t used = LowestBits(ChunkMask(m, index), count * 8);
    const uint64_t word = LoadBigEndian<uint64_t>(sealed.subspan(index * kChunkSize));
    if (index == 0 && (word >> std::countr_zero(~used) & 1) != 0) padding = ~uint64_t{0};
    if ((word & ~used) != (padding & ~used)) {
      return Fail("mieru: low entropy chunk {} breaks its padding", index);
    }
    const uint64_t value = ExtractBits(word, used);
    for (size_t i = 0; i < count; ++i) sealed[at + i] = uint8_t(value >> (8 * (count - 1 - i)));
  }
  std::copy_n(sealed.begin() + m.payload_len, kTagSize, sealed.begin() + m.extracted_len);
  return sealed.first(m.extracted_len + kTagSize);
}

}  // namespace kestrune::mieru
