// How inbounds open their sockets. Any task may call these.
#pragma once

#include "core/Corvane/constant/listener.h"

namespace kestrune::inbound {

// TCP Fast Open and multipath TCP, for listeners opened afterwards.
void SetTfo(bool enabled);
bool Tfo();
void SetMPTCP(bool enabled);
bool MPTCP();

// A listen address never asks the DNS: its host is an IP address, "localhost", or empty or "::"
// for all, of both families.
Result<AddrPort> ParseListenAddress(std::string_view address);

class ListenConfig final : public InboundListenConfig {
 public:
  ListenConfig() = default;
  explicit ListenConfig(int route_mark) : route_mark_(route_mark) {}

  Result<StreamListenerPtr> Listen(std::string_view address) const override;
  Result<PacketStreamPtr> ListenPacket(std::string_view address, bool answering) const override;
  Result<PacketStreamPtr> ListenReusablePacket(std::string_view address,
                                               bool answering) const override;

 private:
  int route_mark_ = 0;
};

}  // namespace kestrune::inbound
