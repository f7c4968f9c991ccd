/*
 * Reads the unmasked part of a packet's header and converts packet numbers to and from their short
 * wire form. ParseHeader gives views into the datagram, so the datagram must outlive the header.
 * For packets with a protected number it stops at pn_offset, since the number's length is still
 * masked. UnmaskHeader recovers that length, and DecodePacketNumber needs it.
 */
#include "core/wire/quic/packet_header.h"

#include "core/wire/quic/config.h"
#include "core/wire/quic/varint.h"

namespace kestrune::quic {

bool IsKnownVersion(uint32_t version) { return version == kVersion1 || version == kVersion2; }

// Version 2 rotates the codes by one: Initial is 0 in v1 and 1 in v2, and Retry goes from 3 to 0.
// LongHeaderType undoes it by adding 3 modulo 4.
uint8_t LongHeaderTypeBits(uint32_t version, PacketType type) {
  const auto code = static_cast<uint8_t>(type);  // v1's numbering
  return version == kVersion2 ? (code + 1) & 0x03 : code;
}

namespace {

PacketType LongHeaderType(uint32_t version, uint8_t bits) {
  if (version == kVersion2) bits = (bits + 3) & 0x03;
  return static_cast<PacketType>(bits);
}

}  // namespace

Result<PacketHeader> ParseHeader(ByteView datagram, size_t short_dcid_size) {
  ByteReader reader(datagram);
  const uint8_t first = TRY(reader.U8());
  PacketHeader header;
  if ((first & 0x80) == 0) {
    if ((first & 0x40) == 0) return Fail("quic: fixed bit not set");
    header.type = PacketType::kOneRtt;
    header.dcid = TRY(reader.Take(short_dcid_size));
    header.pn_offset = 1 + short_dcid_size;
    header.size = datagram.size();
    return header;
  }
  header.long_header = true;
  header.version = TRY(reader.U32());
  const uint8_t dcid_size = TRY(reader.U8());
  header.dcid = TRY(reader.Take(dcid_size));
  const uint8_t scid_size = TRY(reader.U8());
  header.scid = TRY(reader.Take(scid_size));
  if (header.version == 0) {
    header.type = PacketType::kVersionNegotiation;
    header.versions = reader.rest();
    header.size = datagram.size();
    return header;
  }
  // The type keeps its kOneRtt default here, so a caller must look at long_header and version
  // first.
  if (!IsKnownVersion(header.version)) {
    header.size = datagram.size();
    return header;
  }
  // Checked only now, since a version we don't know may allow longer ids.
  if (dcid_size > kMaxConnectionIdSize || scid_size > kMaxConnectionIdSize) {
    return Fail("quic: connection id too long");
  }
  if ((first & 0x40) == 0) return Fail("quic: fixed bit not set");
  header.type = LongHeaderType(header.version, (first >> 4) & 0x03);
  if (header.type == PacketType::kRetry) {
    if (reader.remaining() < 16) return Fail("quic: short retry");
    header.token = reader.rest().first(reader.remaining() - 16);
    header.size = datagram.size();
    return header;
  }
  if (header.type == PacketType::kInitial) {
    const uint64_t token_size = TRY(ReadVarint(reader));
    header.token = TRY(reader.Take(token_size));
  }
  const uint64_t length = TRY(ReadVarint(reader));
  header.pn_offset = datagram.size() - reader.remaining();
  if (length > reader.remaining()) return Fail("quic: packet longer than its datagram");
  // The length counts the packet number, payload and tag. Bytes past `size` are left for the next
  // packet in the datagram.
  header.size = header.pn_offset + length;
  return header;
}

// With 0x1fe received and 0x02 arriving in one byte, 0x1ff is expected and the candidate is 0x102.
// That is more than half a window (0x80) behind, so the result is 0x202.
uint64_t DecodePacketNumber(int64_t largest_received, uint64_t truncated, size_t size) {
  const uint64_t expected = static_cast<uint64_t>(largest_received + 1);
  const uint64_t window = uint64_t{1} << (size * 8);
  const uint64_t half = window / 2;
  const uint64_t candidate = (expected & ~(window - 1)) | truncated;
  // Adding to the candidate, not subtracting from `expected`, keeps small numbers from wrapping
  // below zero.
  if (candidate + half <= expected && candidate < (uint64_t{1} << 62) - window) {
    return candidate + window;
  }
  if (candidate > expected + half && candidate >= window) return candidate - window;
  return candidate;
}

// Twice the distance must fit, because the decoder resolves only half a window either side of what
// it expects.
size_t PacketNumberSize(uint64_t number, int64_t largest_acked) {
  const uint64_t unacked =
      largest_acked < 0 ? number + 1 : number - static_cast<uint64_t>(largest_acked);
  const uint64_t twice = unacked * 2;
  if (twice < (uint64_t{1} << 8)) return 1;
  if (twice < (uint64_t{1} << 16)) return 2;
  if (twice < (uint64_t{1} << 24)) return 3;
  return 4;
}

}  // namespace kestrune::quic
