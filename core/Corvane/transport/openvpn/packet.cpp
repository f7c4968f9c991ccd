/*
 * Encodes and decodes control packets and decides which packet ids are fresh. A packet is a header
 * of opcode, key id and local session, then a plain part of acks, message id and payload. Encode
 * builds the plain part first and either appends it to the header or hands both to the cryptor;
 * DecodeControlPacket goes the same way back and leaves the plain part to DecodeControlPlain.
 * PacketIdWindow keeps state between calls.
 */
#include "core/Corvane/transport/openvpn/packet.h"

#include <openssl/rand.h>

namespace kestrune::openvpn {

std::string_view OpcodeName(Opcode opcode) {
  switch (opcode) {
    case Opcode::kControlHardResetClientV1:
      return "P_CONTROL_HARD_RESET_CLIENT_V1";
    case Opcode::kControlHardResetServerV1:
      return "P_CONTROL_HARD_RESET_SERVER_V1";
    case Opcode::kControlSoftResetV1:
      return "P_CONTROL_SOFT_RESET_V1";
    case Opcode::kControlV1:
      return "P_CONTROL_V1";
    case Opcode::kAckV1:
      return "P_ACK_V1";
    case Opcode::kDataV1:
      return "P_DATA_V1";
    case Opcode::kControlHardResetClientV2:
      return "P_CONTROL_HARD_RESET_CLIENT_V2";
    case Opcode::kControlHardResetServerV2:
      return "P_CONTROL_HARD_RESET_SERVER_V2";
    case Opcode::kDataV2:
      return "P_DATA_V2";
    case Opcode::kControlHardResetClientV3:
      return "P_CONTROL_HARD_RESET_CLIENT_V3";
    case Opcode::kControlWkcV1:
      return "P_CONTROL_WKC_V1";
  }
  return "P_UNKNOWN";
}

bool IsControl(Opcode opcode) {
  const auto value = static_cast<uint8_t>(opcode);
  // Data opcodes 6 and 9 lie within the range and are taken out; the ack stays in.
  return value >= 1 && value <= 11 && opcode != Opcode::kDataV1 && opcode != Opcode::kDataV2;
}

// An ack isn't itself numbered, so it has neither message id nor payload.
bool HasMessageId(Opcode opcode) { return IsControl(opcode) && opcode != Opcode::kAckV1; }

Result<SessionId> NewSessionId() {
  SessionId id;
  if (RAND_bytes(id.data(), id.size()) != 1) return Fail("random source failed");
  return id;
}

Result<Bytes> ControlPacket::EncodePlain() const {
  if (!IsControl(opcode)) return Fail("opcode {} is not a control opcode", OpcodeName(opcode));
  if (ack_ids.size() >= 256) return Fail("too many ack ids: {}", ack_ids.size());
  ByteWriter out;
  out.U8(static_cast<uint8_t>(ack_ids.size()));
  for (const uint32_t id : ack_ids) out.U32(id);
  // The remote session is there only with acks. Two acks and 3 bytes of payload make 1 + 8 + 8 + 4
  // + 3 = 24 bytes.
  if (!ack_ids.empty()) out.Put(ack_remote_session);
  if (HasMessageId(opcode)) out.U32(message_id).Put(payload);
  return out.Take();
}

Result<Bytes> ControlPacket::Encode(const ControlCryptor* crypt, uint32_t packet_id,
                                    uint32_t net_time) const {
  const Bytes plain = TRY(EncodePlain());
  Bytes header;
  header.reserve(kControlHeaderSize + plain.size());
  header.push_back(OpcodeKeyId(opcode, key_id));
  Append(header, local_session);
  if (crypt != nullptr) return crypt->Wrap(header, packet_id, net_time, plain);
  Append(header, plain);
  return header;
}

Status DecodeControlPlain(ControlPacket& packet, ByteView plain) {
  if (plain.empty()) return Fail("control payload too short");
  ByteReader reader(plain);
  const uint8_t count = *reader.U8();
  // Each length is checked before its reads, so the dereferences below don't meet an empty result:
  // a count of 3 needs 12 bytes.
  if (reader.remaining() < size_t{count} * 4) return Fail("control ack array truncated");
  packet.ack_ids.clear();
  for (int i = 0; i < count; ++i) packet.ack_ids.push_back(*reader.U32());
  packet.ack_remote_session = {};
  if (count > 0) {
    if (reader.remaining() < 8) return Fail("control ack remote session truncated");
    packet.ack_remote_session = *reader.Array<8>();
  }
  if (HasMessageId(packet.opcode)) {
    if (reader.remaining() < 4) return Fail("control message id truncated");
    packet.message_id = *reader.U32();
    packet.payload = ToBytes(reader.rest());
    return {};
  }
  if (!reader.empty()) return Fail("ack packet has trailing payload");
  packet.message_id = 0;
  packet.payload.clear();
  return {};
}

Result<DecodedControl> DecodeControlPacket(const ControlCryptor* crypt, ByteView wire) {
  DecodedControl decoded;
  Bytes header;
  Bytes plain;
  if (crypt != nullptr) {
    Unwrapped unwrapped = TRY(crypt->Unwrap(wire));
    // The code below takes byte 0 and copies the rest as the session, so the length must be exact.
    if (unwrapped.header.size() != kControlHeaderSize) {
      return Fail("invalid control header length {}", unwrapped.header.size());
    }
    header = std::move(unwrapped.header);
    plain = std::move(unwrapped.plain);
    decoded.packet_id = unwrapped.packet_id;
    decoded.net_time = unwrapped.net_time;
  } else {
    if (wire.size() < kControlHeaderSize + 1) return Fail("control packet too short");
    header = ToBytes(wire.first(kControlHeaderSize));
    plain = ToBytes(wire.subspan(kControlHeaderSize));
  }
  ControlPacket& packet = decoded.packet;
  packet.opcode = OpcodeOf(header[0]);
  if (!IsControl(packet.opcode)) {
    return Fail("opcode {} is not a control opcode", OpcodeName(packet.opcode));
  }
  packet.key_id = KeyIdOf(header[0]);
  CopyBytes(packet.local_session, ByteView(header).subspan(1));
  TRY(DecodeControlPlain(packet, plain));
  return decoded;
}

// Bit 0 of seen_ is highest_, bit n the id n below it. After 5 and 3 it is binary 101; then 7
// shifts it by 2 to 10101.
bool PacketIdWindow::Accept(uint32_t id) {
  if (!any_) {
    highest_ = id;
    seen_ = 1;
    any_ = true;
    return true;
  }
  if (id > highest_) {
    const uint32_t shift = id - highest_;
    // Shifting 64 bits by 64 or more is undefined, and by then no old id is left in the window.
    seen_ = shift < 64 ? seen_ << shift | 1 : 1;
    highest_ = id;
    return true;
  }
  const uint32_t distance = highest_ - id;
  // An id too old to be tracked is refused as if seen, and a refused id changes nothing.
  if (distance >= 64 || (seen_ >> distance & 1) != 0) return false;
  seen_ |= uint64_t{1} << distance;
  return true;
}

}  // namespace kestrune::openvpn
