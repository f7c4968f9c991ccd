#include "core/Corvane/transport/tuic/v5/association.h"

#include "core/wire/quic/errors.h"
#include "platform/random.h"

namespace kestrune::tuic::v5 {

namespace {
constexpr size_t kMaxPayload = 0xffff;
}

PacketIds::PacketIds() : next_(static_cast<uint16_t>(platform::FastRandom())) {}

Status Association::SendFragments(quic::Connection& connection, const Packet& packet,
                                  size_t fragment_size) {
  if (fragment_size == 0) return Fail("tuic: no room for a fragment's data");
  const size_t count = (packet.data.size() + fragment_size - 1) / fragment_size;
  if (count > 255)
    return Fail("tuic: a packet of {} bytes needs {} fragments", packet.data.size(), count);
  Packet fragment{.assoc_id = packet.assoc_id,
                  .pkt_id = packet.pkt_id,
                  .frag_total = static_cast<uint8_t>(count),
                  .addr = packet.addr};
  const ByteView data = packet.data;
  for (size_t i = 0; i < count; ++i) {
    const ByteView part =
        data.subspan(i * fragment_size, std::min(fragment_size, data.size() - i * fragment_size));
    fragment.frag_id = static_cast<uint8_t>(i);
    if (i == 1) fragment.addr = Address{};
    fragment.data = ToBytes(part);
    TRY(connection.SendDatagram(fragment.Encode()));
  }
  return {};
}

Status Association::CheckSize(ByteView payload) const {
  if (payload.size() <= kMaxPayload) return {};
  return Fail(Error(quic::kErrDatagramTooLarge,
                    fmt::format("{}: {} bytes, at most {} fit", quic::kErrDatagramTooLarge.text,
                                payload.size(), kMaxPayload)));
}

Status Association::Send(ByteView payload, const Address& to) {
  const Packet packet{.assoc_id = static_cast<uint16_t>(settings().id),
                      .pkt_id = packet_ids_->Next(),
                      .addr = to,
                      .data = ToBytes(payload)};
  quic::Connection& connection = *settings().connection;
  if (settings().mode == UdpRelayMode::kQuic) return SendOnStream(packet.Encode());
  const Status sent = payload.size() > settings().max_packet_size
                          ? SendFragments(connection, packet, settings().max_packet_size)
                          : connection.SendDatagram(packet.Encode());
  if (sent || !sent.error().Is(quic::kErrDatagramTooLarge)) return sent;
  // The path carries less than we were told, or the address is long: fragments sized by what fits
  // now, with the header that the first one really has. Only the first can have failed.
  const size_t fits = connection.MaxDatagramPayload();
  const size_t header = packet.HeaderLen();
  return SendFragments(connection, packet, fits > header ? fits - header : 0);
}

std::optional<kestrune::Packet> Association::Receive(ByteView command) {
  Result<Packet> packet = v5::ReadPacket(command);
  if (!packet) return std::nullopt;
  std::optional<Packet> whole = defragger_.Feed(std::move(*packet));
  if (!whole) return std::nullopt;
  const Result<NetAddr> source = whole->addr.ToNetAddr();
  if (!source) return std::nullopt;
  return kestrune::Packet{Buffer::CopyOf(whole->data), *source};
}

Bytes Association::Dissociate() const {
  return EncodeDissociate(static_cast<uint16_t>(settings().id));
}

}  // namespace kestrune::tuic::v5
