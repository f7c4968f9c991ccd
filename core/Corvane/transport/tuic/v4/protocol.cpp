#include "core/Corvane/transport/tuic/v4/protocol.h"

#include "core/wire/crypto/blake3.h"

namespace kestrune::tuic::v4 {

Token GenTKN(std::string_view token) {
  Token out;
  crypto::Blake3(AsBytes(token), out);
  return out;
}

Bytes Packet::Encode() const {
  ByteWriter out;
  out.U8(kVersion).U8(kPacket).U32(assoc_id).U16(static_cast<uint16_t>(data.size()));
  addr.WriteTo(out);
  out.Put(data);
  return out.Take();
}

Bytes EncodeAuthenticate(const Token& token) {
  return ByteWriter().U8(kVersion).U8(kAuthenticate).Put(token).Take();
}

Bytes EncodeResponse(uint8_t rep) { return ByteWriter().U8(kVersion).U8(kResponse).U8(rep).Take(); }

Bytes EncodeDissociate(uint32_t assoc_id) {
  return ByteWriter().U8(kVersion).U8(kDissociate).U32(assoc_id).Take();
}

Result<Packet> ReadPacket(ByteView command) {
  ByteReader in(command);
  TRY(ExpectCommand(in, kPacket));
  return ReadPacketBody(in);
}

}  // namespace kestrune::tuic::v4
