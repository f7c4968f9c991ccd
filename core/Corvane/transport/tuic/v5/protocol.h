// What TUIC version 5 sends inside a QUIC connection. Every command starts with the version and
// its type; integers are big-endian.
//
//   Authenticate  (unidirectional stream)  UUID[16] TOKEN[32]
//   Connect       (bidirectional stream)   ADDR, then the relayed bytes both ways
//   Packet        (datagram or uni stream) ASSOC_ID[2] PKT_ID[2] FRAG_TOTAL[1] FRAG_ID[1] SIZE[2]
//                                          ADDR DATA
//   Dissociate    (unidirectional stream)  ASSOC_ID[2]
//   Heartbeat     (datagram)               nothing
#pragma once

#include "core/Corvane/common/uuid.h"
#include "core/Corvane/transport/tuic/address.h"
#include "core/Corvane/transport/tuic/command.h"
#include "core/wire/quic/connection.h"

namespace kestrune::tuic::v5 {

inline constexpr uint8_t kVersion = 5;

// A packet with an IPv6 address and no data, and the most data that then fits in 1197 bytes.
inline constexpr size_t kPacketOverhead = 29;
inline constexpr size_t kMaxFragmentPayload = 1197 - kPacketOverhead;

struct Packet {
  uint16_t assoc_id = 0;
  uint16_t pkt_id = 0;
  uint8_t frag_total = 1;
  uint8_t frag_id = 0;
  Address addr;
  Bytes data;

  size_t HeaderLen() const { return 10 + addr.WireLen(); }
  // SIZE is the length of `data`, which must fit 16 bits.
  Bytes Encode() const;
};

// The exporter of the connection's TLS session with the UUID's raw bytes as the label and the
// password as the context. Both ends compute it.
Result<Token> GenToken(const quic::Connection& connection, const UUID& uuid,
                       std::string_view password);

Bytes EncodeAuthenticate(const UUID& uuid, const Token& token);
inline Bytes EncodeConnect(const Address& address) {
  return tuic::EncodeConnect(kVersion, address);
}
Bytes EncodeDissociate(uint16_t assoc_id);

// The rest of a Packet whose header was read.
template <typename Reader>
Result<Packet> ReadPacketBody(Reader& in) {
  Packet packet;
  packet.assoc_id = TRY(in.U16());
  packet.pkt_id = TRY(in.U16());
  packet.frag_total = TRY(in.U8());
  packet.frag_id = TRY(in.U8());
  const uint16_t size = TRY(in.U16());
  packet.addr = TRY(ReadAddress(in, true));
  packet.data = ToBytes(TRY(in.Take(size)));
  return packet;
}

// A whole Packet command, such as one datagram.
Result<Packet> ReadPacket(ByteView command);

}  // namespace kestrune::tuic::v5
