// The record of a connection or datagram that an inbound has just accepted.
#pragma once

#include "core/Corvane/constant/tunnel.h"

namespace kestrune::inbound {

// What an inbound stamps on its connections, besides their addresses.
struct Additions {
  std::string in_name;
  std::string special_rules;
  std::string special_proxy;
  std::string in_user;
  // Where valid, they replace what the connection itself reports.
  NetAddr src_addr;
  NetAddr in_addr;

  [[nodiscard]] Additions WithInUser(std::string user) const;
  void ApplyTo(Metadata& metadata) const;
};

// For a stream from `client` to `target`. A name loses its trailing dots.
MetadataPtr NewSocket(const NetAddr& target, const Stream& client, InboundType type,
                      const Additions& additions);
MetadataPtr NewPacket(const NetAddr& target, const UDPPacket& packet, InboundType type,
                      const Additions& additions);

}  // namespace kestrune::inbound
