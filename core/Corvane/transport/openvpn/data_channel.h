// The data channel of one key: it seals and opens the packets that carry IP packets, with an AEAD
// cipher and the implicit IV, or with AES-CBC and an HMAC, each packet numbered for a 64-packet
// replay window.
//
// One task seals at a time and one opens at a time; the two may run at once.
#pragma once

#include <memory>
#include <mutex>

#include "core/Corvane/transport/openvpn/key_method.h"
#include "core/runtime/buffer.h"

namespace kestrune::openvpn {

inline constexpr uint32_t kNoPeerId = 0xffffff;
inline constexpr ErrorCode kErrPacketIdExhausted{"openvpn data packet ids are exhausted"};

class DataChannel {
 public:
  // `peer_id` kNoPeerId sends P_DATA_V1, any other P_DATA_V2 with that peer id.
  static Result<std::unique_ptr<DataChannel>> New(const KeyMaterial& material,
                                                  std::string_view cipher, std::string_view auth,
                                                  uint32_t peer_id, uint8_t key_id = 0);
  ~DataChannel();

  // The parts are joined as one payload. Fails with kErrPacketIdExhausted, for good, once the
  // packet ids of these keys are used up.
  Result<Buffer> Encrypt(std::initializer_list<ByteView> parts);
  // Opens the packet in place and gives the payload.
  Result<Buffer> Decrypt(Buffer packet);

  uint8_t key_id() const { return key_id_; }

  struct Impl;

 private:
  explicit DataChannel(std::unique_ptr<Impl> impl, uint8_t key_id);
  Status AcceptPacketId(uint32_t id);

  std::unique_ptr<Impl> impl_;
  const uint8_t key_id_;
  std::mutex mutex_;
  uint32_t send_packet_id_ = 0;
  PacketIdWindow recv_window_;

  friend class DataChannelTestPeer;
};

// The header size of a data packet: 1 for P_DATA_V1, 4 for P_DATA_V2.
Result<size_t> DataPacketHeaderSize(ByteView packet);

}  // namespace kestrune::openvpn
