#include "core/Corvane/transport/mieru/segment.h"

#include "core/Corvane/transport/mieru/keys.h"

namespace kestrune::mieru {

bool Metadata::IsData() const {
  return type == SegmentType::kDataClientToServer || type == SegmentType::kDataServerToClient;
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
  }
  return out;
}

Result<Metadata> DecodeMetadata(ByteView plain, uint32_t minute) {
  if (plain.size() != kMetadataSize) return Fail("mieru: metadata must be {} bytes", kMetadataSize);
  const uint8_t type = plain[0];
  if (type < 2 || type > 11) return Fail("mieru: unknown segment type {}", type);
  if (type >= 10) return Fail("mieru: low entropy segments are not supported");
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
    if (m.payload_len > kMaxStreamPayload) {
      return Fail("mieru: data payload of {} bytes is above {}", m.payload_len, kMaxStreamPayload);
    }
  }
  return m;
}

}  // namespace kestrune::mieru
