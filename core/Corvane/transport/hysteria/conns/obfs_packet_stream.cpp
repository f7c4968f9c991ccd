#include "core/Corvane/transport/hysteria/conns/obfs_packet_stream.h"

#include "core/Corvane/log/log.h"
#include "platform/random.h"

namespace kestrune::hysteria {
namespace {

Result<Packet> ReadDeobfuscated(PacketStream& inner, const Obfuscator& obfs, size_t skip) {
  for (;;) {
    Packet packet = TRY(inner.ReadPacket());
    if (packet.data.size() <= skip) continue;
    Buffer plain(packet.data.size() - skip);
    const size_t count = obfs.Deobfuscate(packet.data.view().subspan(skip), plain.span());
    if (count == 0) continue;
    plain.Truncate(count);
    return Packet{std::move(plain), std::move(packet.addr), packet.local};
  }
}

}  // namespace

Result<Packet> ObfsPacketStream::ReadPacket() { return ReadDeobfuscated(*inner_, *obfs_, 0); }

Status ObfsPacketStream::WriteTo(ByteView payload, const NetAddr& to) {
  return WriteFrom(payload, to, IpAddr());
}

Status ObfsPacketStream::WriteFrom(ByteView payload, const NetAddr& to, const IpAddr& from) {
  Buffer out(payload.size() + obfs_->Overhead());
  out.Truncate(obfs_->Obfuscate(payload, out.span()));
  return inner_->WriteFrom(out, to, from);
}

WeChatPacketStream::WeChatPacketStream(PacketStreamPtr inner, ObfuscatorPtr obfs)
    : PacketStreamWrapper(std::move(inner)),
      obfs_(std::move(obfs)),
      sequence_(static_cast<uint32_t>(platform::RandomBelow(65536))) {
  log::Infoln("new wechat");
}

Result<Packet> WeChatPacketStream::ReadPacket() {
  return ReadDeobfuscated(*inner_, *obfs_, kHeaderSize);
}

Status WeChatPacketStream::WriteTo(ByteView payload, const NetAddr& to) {
  Buffer out(kHeaderSize + payload.size() + obfs_->Overhead());
  const uint32_t sequence = sequence_.fetch_add(1);
  const uint8_t header[kHeaderSize] = {0xa1,
                                       0x08,
                                       static_cast<uint8_t>(sequence >> 24),
                                       static_cast<uint8_t>(sequence >> 16),
                                       static_cast<uint8_t>(sequence >> 8),
                                       static_cast<uint8_t>(sequence),
                                       0x00,
                                       0x10,
                                       0x11,
                                       0x18,
                                       0x30,
                                       0x22,
                                       0x30};
  CopyBytes(out.span(), header);
  out.Truncate(kHeaderSize + obfs_->Obfuscate(payload, out.span().subspan(kHeaderSize)));
  return inner_->WriteTo(out, to);
}

}  // namespace kestrune::hysteria
