#include "core/Corvane/adapter/inbound/metadata.h"

#include "base/text.h"

namespace kestrune::inbound {
namespace {

void SetEndpoint(const NetAddr& address, IpAddr& ip, uint16_t& port) {
  if (!address.IsValid()) return;
  // The key of a tunnelled flow may spell an endpoint.
  const Result<AddrPort> endpoint =
      address.IsOpaque() ? AddrPort::Parse(address.name()) : address.endpoint();
  if (!endpoint) return;
  ip = endpoint->addr.Unmap();
  port = endpoint->port;
}

MetadataPtr NewMetadata(NetWork network, InboundType type, const NetAddr& target, NetAddr source,
                        const NetAddr& in_addr, const Additions& additions) {
  auto metadata = std::make_shared<Metadata>();
  metadata->network = network;
  metadata->type = type;
  metadata->host = TrimRight(target.name(), ".");
  metadata->dst_ip = target.ip().Unmap();
  metadata->dst_port = target.port();
  SetEndpoint(source, metadata->src_ip, metadata->src_port);
  SetEndpoint(in_addr, metadata->in_ip, metadata->in_port);
  metadata->raw_src_addr = std::move(source);
  metadata->raw_dst_addr = network == NetWork::kUdp ? NetAddr(metadata->UDPAddr()) : in_addr;
  additions.ApplyTo(*metadata);
  return metadata;
}

}  // namespace

Additions Additions::WithInUser(std::string user) const {
  Additions additions = *this;
  additions.in_user = std::move(user);
  return additions;
}

void Additions::ApplyTo(Metadata& metadata) const {
  metadata.in_name = in_name;
  metadata.special_rules = special_rules;
  metadata.special_proxy = special_proxy;
  metadata.in_user = in_user;
  SetEndpoint(src_addr, metadata.src_ip, metadata.src_port);
  SetEndpoint(in_addr, metadata.in_ip, metadata.in_port);
}

MetadataPtr NewSocket(const NetAddr& target, const Stream& client, InboundType type,
                      const Additions& additions) {
  return NewMetadata(NetWork::kTcp, type, target, client.RemoteAddr(), client.LocalAddr(),
                     additions);
}

MetadataPtr NewPacket(const NetAddr& target, const UDPPacket& packet, InboundType type,
                      const Additions& additions) {
  return NewMetadata(NetWork::kUdp, type, target, packet.LocalAddr(), packet.InAddr(), additions);
}

}  // namespace kestrune::inbound
