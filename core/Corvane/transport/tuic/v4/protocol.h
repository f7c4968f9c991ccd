// What TUIC version 4 sends inside a QUIC connection. Every command starts with the version and
// its type; integers are big-endian.
//
//   Authenticate  (unidirectional stream)  TKN[32]: BLAKE3 of the token text
//   Connect       (bidirectional stream)   ADDR; the server answers with a Response
//   Response      (the same stream)        REP[1]: 0x00 succeeded, 0xff failed; then the relayed
//   bytes Packet        (datagram or uni stream) ASSOC_ID[4] LEN[2] ADDR DATA, never fragmented
//   Dissociate    (unidirectional stream)  ASSOC_ID[4]
//   Heartbeat     (unidirectional stream)  nothing
#pragma once

#include "core/Corvane/transport/tuic/address.h"
#include "core/Corvane/transport/tuic/command.h"

namespace kestrune::tuic::v4 {

inline constexpr uint8_t kVersion = 4;
inline constexpr uint8_t kResponse = 0xff;

inline constexpr uint8_t kSucceeded = 0x00;
inline constexpr uint8_t kFailed = 0xff;

// A packet with an IPv6 address and no data.
inline constexpr size_t kPacketOverhead = 27;

Token GenTKN(std::string_view token);

struct Packet {
  uint32_t assoc_id = 0;
  Address addr;
  Bytes data;

  // LEN is the length of `data`, which must fit 16 bits.
  Bytes Encode() const;
};

Bytes EncodeAuthenticate(const Token& token);
inline Bytes EncodeConnect(const Address& address) {
  return tuic::EncodeConnect(kVersion, address);
}
Bytes EncodeResponse(uint8_t rep);
Bytes EncodeDissociate(uint32_t assoc_id);

template <typename Reader>
Result<Packet> ReadPacketBody(Reader& in) {
  Packet packet;
  packet.assoc_id = TRY(in.U32());
  const uint16_t size = TRY(in.U16());
  packet.addr = TRY(ReadAddress(in, false));
  packet.data = ToBytes(TRY(in.Take(size)));
  return packet;
}

Result<Packet> ReadPacket(ByteView command);

}  // namespace kestrune::tuic::v4
