// The unprotected parts of QUIC packet headers: reading them to find a packet's connection ids,
// kind and extent within its datagram, and the numbers that go into them.
#pragma once

#include <cstdint>

#include "base/bytes.h"
#include "base/result.h"

namespace kestrune::quic {

inline constexpr size_t kMaxConnectionIdSize = 20;

enum class PacketType : uint8_t {
  kInitial,
  kZeroRtt,
  kHandshake,
  kRetry,
  kOneRtt,
  kVersionNegotiation,
};

struct PacketHeader {
  PacketType type = PacketType::kOneRtt;
  bool long_header = false;
  uint32_t version = 0;
  ByteView dcid;
  ByteView scid;
  // Initial: the token; Retry: the retry token, without the integrity tag.
  ByteView token;
  // Where the protected packet number starts, and the whole packet's size within the datagram.
  size_t pn_offset = 0;
  size_t size = 0;
  // Version Negotiation: the versions offered.
  ByteView versions;
};

// The first packet of a datagram. A short header's destination id has the size that the receiver
// gave its ids. A long header of a version we don't know is read as far as its ids.
Result<PacketHeader> ParseHeader(ByteView datagram, size_t short_dcid_size);

bool IsKnownVersion(uint32_t version);
// The first byte's type bits for a long header packet, which v2 numbers differently.
uint8_t LongHeaderTypeBits(uint32_t version, PacketType type);

// The full packet number from the truncated one, near the next expected.
uint64_t DecodePacketNumber(int64_t largest_received, uint64_t truncated, size_t size);
// How many bytes to send a packet number in, given the largest acknowledged (-1 when none).
size_t PacketNumberSize(uint64_t number, int64_t largest_acked);

}  // namespace kestrune::quic
