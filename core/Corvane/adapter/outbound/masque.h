// The MASQUE adapter. In its CONNECT-IP modes it runs the engine's TCP/IP stack on the tunnel's own
// addresses and carries the stack's packets to the service over HTTP/3 or HTTP/2; the tunnel comes
// up at the first dial and again at the next dial after it broke. In its layer-4 mode every TCP
// connection is an HTTP/3 CONNECT of its own, and there is no UDP.
#pragma once

#include "core/Corvane/adapter/outbound/base.h"

namespace kestrune::outbound {

struct MasqueOption : BasicOption {
  std::string server;
  uint16_t port = 0;
  std::string private_key;  // the account's EC key, SEC 1 DER in Base64
  std::string public_key;   // the server's, PKIX DER in Base64
  std::string ip;
  std::string ipv6;
  std::string uri;
  std::string sni;
  int mtu = 0;
  bool udp = false;
  int handshake_timeout = 0;  // seconds; 0 leaves it to the caller's context
  bool skip_cert_verify = false;
  std::string name_cert_verify;
  std::string network;  // "h3-l4proxy", "h2", or anything else for CONNECT-IP over HTTP/3
  std::string congestion_controller;
  int cwnd = 0;
  std::string bbr_profile;
  bool remote_dns_resolve = false;
  std::vector<std::string> dns;

  static void Describe(FieldTable<MasqueOption>& field);
};

Result<BasePtr> NewMasque(const MasqueOption& option);

}  // namespace kestrune::outbound
