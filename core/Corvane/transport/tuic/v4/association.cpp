#include "core/Corvane/transport/tuic/v4/association.h"

#include "core/wire/quic/errors.h"

namespace kestrune::tuic::v4 {

Status Association::CheckSize(ByteView payload) const {
  // LEN has 16 bits, and version 4 does not split a packet.
  size_t largest = 0xffff;
  if (settings().mode == UdpRelayMode::kNative) {
    largest = std::min(largest, settings().max_packet_size);
  }
  if (payload.size() <= largest) return {};
  return Fail(Error(quic::kErrDatagramTooLarge,
                    fmt::format("{}: {} bytes, at most {} fit", quic::kErrDatagramTooLarge.text,
                                payload.size(), largest)));
}

Status Association::Send(ByteView payload, const Address& to) {
  const Bytes command =
      Packet{.assoc_id = settings().id, .addr = to, .data = ToBytes(payload)}.Encode();
  if (settings().mode == UdpRelayMode::kQuic) return SendOnStream(command);
  return settings().connection->SendDatagram(command);
}

std::optional<kestrune::Packet> Association::Receive(ByteView command) {
  Result<Packet> packet = v4::ReadPacket(command);
  if (!packet) return std::nullopt;
  const Result<NetAddr> source = packet->addr.ToNetAddr();
  if (!source) return std::nullopt;
  return kestrune::Packet{Buffer::CopyOf(packet->data), *source};
}

}  // namespace kestrune::tuic::v4
