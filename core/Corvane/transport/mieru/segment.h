// The metadata that leads every segment: 32 bytes, sealed on their own. A session segment opens or
// closes a session; a data or ack segment carries bytes of one, or acknowledges them.
#pragma once

#include "base/bytes.h"
#include "base/result.h"

namespace kestrune::mieru {

inline constexpr size_t kMetadataSize = 32;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kSealedMetadataSize = kMetadataSize + kTagSize;
inline constexpr size_t kMaxSessionPayload = 1024;
// The most bytes that one data segment over a stream carries.
inline constexpr size_t kMaxStreamPayload = 32768;

enum class SegmentType : uint8_t {
  kOpenSessionRequest = 2,
  kOpenSessionResponse = 3,
  kCloseSessionRequest = 4,
  kCloseSessionResponse = 5,
  kDataClientToServer = 6,
  kDataServerToClient = 7,
  kAckClientToServer = 8,
  kAckServerToClient = 9,
  kDataClientToServerLowEntropy = 10,
  kDataServerToClientLowEntropy = 11,
};

enum class SessionStatus : uint8_t { kOk = 0, kQuotaExhausted = 1 };

struct Metadata {
  SegmentType type = SegmentType::kDataClientToServer;
  uint32_t timestamp = 0;  // Unix time in minutes
  uint32_t session_id = 0;
  uint32_t seq = 0;
  // Session segments.
  SessionStatus status = SessionStatus::kOk;
  // Data and ack segments.
  uint32_t unack_seq = 0;
  uint16_t window = 0;
  uint8_t fragment = 0;
  uint8_t prefix_len = 0;
  uint16_t payload_len = 0;
  uint8_t suffix_len = 0;
  // Low-entropy data: how the sealed body is spread over 8-byte chunks, and its own length, which
  // payload_len then exceeds.
  uint8_t low_entropy_mode = 0;
  uint32_t half_mask = 0;
  uint16_t extracted_len = 0;
  uint8_t mask_rotation = 0;

  bool IsSession() const { return uint8_t(type) <= 5; }
  bool IsLowEntropy() const { return uint8_t(type) >= 10; }
  // Low-entropy data included.
  bool IsData() const;
  bool IsAck() const;
  // Whether a client, or a server, sends segments of this type.
  bool SentBy(bool client) const;
};

uint32_t CurrentMinute();

std::array<uint8_t, kMetadataSize> EncodeMetadata(const Metadata& metadata);

// What goes with a segment's metadata, read from the metadata in the clear as EncodeMetadata wrote
// it: the padding before the payload, the payload and the padding after.
struct SegmentLengths {
  size_t prefix = 0;
  size_t payload = 0;
  size_t suffix = 0;
};
SegmentLengths LengthsOf(ByteView encoded);
// Refuses unknown types, payloads above their limit, low-entropy settings that no chunk can follow
// or lengths that disagree with them, and a timestamp more than a minute from `minute`.
Result<Metadata> DecodeMetadata(ByteView plain, uint32_t minute);

// The sealed payload of a segment as it came, payload_len and a tag long, ready to be opened: a
// low-entropy segment's body is gathered from its chunks in place, the tag moved up behind it, and
// the front of `sealed` returned; any other's is `sealed` itself. Refuses chunks whose padding bits
// disagree.
Result<MutableBytes> GatherPayload(const Metadata& metadata, MutableBytes sealed);

}  // namespace kestrune::mieru
