// A datagram socket whose every packet goes through an obfuscator. It owns the socket underneath.
#pragma once

#include <atomic>

#include "core/Corvane/transport/hysteria/obfs/obfuscator.h"
#include "core/runtime/stream_layer.h"

namespace kestrune::hysteria {

class ObfsPacketStream final : public PacketStreamWrapper {
 public:
  ObfsPacketStream(PacketStreamPtr inner, ObfuscatorPtr obfs)
      : PacketStreamWrapper(std::move(inner)), obfs_(std::move(obfs)) {}

  // Datagrams that do not deobfuscate are dropped, and the read goes on.
  Result<Packet> ReadPacket() override;
  Status WriteTo(ByteView payload, const NetAddr& to) override;
  Status WriteFrom(ByteView payload, const NetAddr& to, const IpAddr& from) override;

 private:
  const ObfuscatorPtr obfs_;
};

// Before each obfuscated datagram, a 13-byte header with a rising sequence number, as a video
// call's packets have.
class WeChatPacketStream final : public PacketStreamWrapper {
 public:
  static constexpr size_t kHeaderSize = 13;

  // Logs that it was made, and starts its sequence below 65536.
  WeChatPacketStream(PacketStreamPtr inner, ObfuscatorPtr obfs);

  Result<Packet> ReadPacket() override;
  Status WriteTo(ByteView payload, const NetAddr& to) override;

 private:
  const ObfuscatorPtr obfs_;
  std::atomic<uint32_t> sequence_;
};

}  // namespace kestrune::hysteria
