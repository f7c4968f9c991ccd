#include "core/Corvane/transport/tuic/v5/protocol.h"

namespace kestrune::tuic::v5 {

Bytes Packet::Encode() const {
  ByteWriter out;
  out.U8(kVersion).U8(kPacket).U16(assoc_id).U16(pkt_id).U8(frag_total).U8(frag_id);
  out.U16(static_cast<uint16_t>(data.size()));
  addr.WriteTo(out);
  out.Put(data);
  return out.Take();
}

Result<Token> GenToken(const quic::Connection& connection, const UUID& uuid,
                       std::string_view password) {
  const std::string_view label(reinterpret_cast<const char*>(uuid.bytes.data()), uuid.bytes.size());
  const crypto::Secret secret =
      TRY(connection.ExportKeyingMaterial(label, AsBytes(password), sizeof(Token)));
  Token token;
  CopyBytes(token, ByteView(secret));
  return token;
}

Bytes EncodeAuthenticate(const UUID& uuid, const Token& token) {
  return ByteWriter().U8(kVersion).U8(kAuthenticate).Put(uuid.bytes).Put(token).Take();
}

Bytes EncodeDissociate(uint16_t assoc_id) {
  return ByteWriter().U8(kVersion).U8(kDissociate).U16(assoc_id).Take();
}

Result<Packet> ReadPacket(ByteView command) {
  ByteReader in(command);
  TRY(ExpectCommand(in, kPacket));
  return ReadPacketBody(in);
}

}  // namespace kestrune::tuic::v5
