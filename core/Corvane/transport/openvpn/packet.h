// The packets of the protocol: the first byte that every packet begins with, and the control
// packets of the reliable channel, protected or not.
#pragma once

#include <array>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "core/Corvane/transport/openvpn/control_crypt.h"

namespace kestrune::openvpn {

enum class Opcode : uint8_t {
  kControlHardResetClientV1 = 1,
  kControlHardResetServerV1 = 2,
  kControlSoftResetV1 = 3,
  kControlV1 = 4,
  kAckV1 = 5,
  kDataV1 = 6,
  kControlHardResetClientV2 = 7,
  kControlHardResetServerV2 = 8,
  kDataV2 = 9,
  kControlHardResetClientV3 = 10,
  kControlWkcV1 = 11,
};

std::string_view OpcodeName(Opcode opcode);
bool IsControl(Opcode opcode);
bool HasMessageId(Opcode opcode);

// The opcode in the high five bits, the key id in the low three.
constexpr uint8_t OpcodeKeyId(Opcode opcode, uint8_t key_id) {
  return static_cast<uint8_t>(static_cast<uint8_t>(opcode) << 3 | (key_id & 7));
}
constexpr Opcode OpcodeOf(uint8_t first_byte) { return static_cast<Opcode>(first_byte >> 3); }
constexpr uint8_t KeyIdOf(uint8_t first_byte) { return first_byte & 7; }

// All zeros stands for one not yet learnt.
using SessionId = std::array<uint8_t, 8>;
Result<SessionId> NewSessionId();

struct ControlPacket {
  Opcode opcode = Opcode::kControlV1;
  uint8_t key_id = 0;
  SessionId local_session{};
  std::vector<uint32_t> ack_ids;
  SessionId ack_remote_session{};  // when there are acks
  uint32_t message_id = 0;         // for opcodes with a message id
  Bytes payload;

  // Everything after the header: acks, remote session, message id, payload.
  Result<Bytes> EncodePlain() const;
  // Without a cryptor the plain layout goes on the wire, with no packet id or time.
  Result<Bytes> Encode(const ControlCryptor* crypt, uint32_t packet_id, uint32_t net_time) const;
};

// The packet ids of one sender, each taken once: any above the highest so far, and those not seen
// yet of the 64 below it. The caller serialises calls.
class PacketIdWindow {
 public:
  bool Accept(uint32_t id);

 private:
  uint32_t highest_ = 0;
  uint64_t seen_ = 0;
  bool any_ = false;
};

struct DecodedControl {
  ControlPacket packet;
  uint32_t packet_id = 0;
  uint32_t net_time = 0;
};
Result<DecodedControl> DecodeControlPacket(const ControlCryptor* crypt, ByteView wire);
Status DecodeControlPlain(ControlPacket& packet, ByteView plain);

}  // namespace kestrune::openvpn
