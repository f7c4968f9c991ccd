// The TrustTunnel server: on each listen address a TCP socket for HTTP/1.1 and HTTP/2 in TLS, a
// UDP socket for HTTP/3, or both, all answered by one service. It needs a certificate.
#pragma once

#include "core/Corvane/listener/local/named.h"

namespace kestrune::listener {

struct TrustTunnelOption : BaseOption {
  std::vector<LocalUser> users;
  std::string certificate;
  std::string private_key;
  std::string client_auth_type;
  std::string client_auth_cert;
  std::string ech_key;
  // Entries that begin with "tcp" or "udp", in any case; none means TCP alone.
  std::vector<std::string> network;
  std::string congestion_controller;
  int cwnd = 0;
  std::string bbr_profile;

  static void Describe(FieldTable<TrustTunnelOption>& field);
};

Result<InboundListenerPtr> NewTrustTunnel(const TrustTunnelOption& option);

}  // namespace kestrune::listener
