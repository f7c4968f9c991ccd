// The OpenVPN adapter: the first dial connects to the server and runs the client's handshake, and
// a user-space TCP/IP stack on the addresses that the server pushed then carries every proxied
// stream and datagram. When the link dies the tunnel goes, and the next dial builds a new one.
#pragma once

#include <map>

#include "core/Corvane/adapter/outbound/base.h"

namespace kestrune::outbound {

struct OpenVPNOption : ServerOption {
  std::string proto;
  std::string dev;
  std::string cipher;
  std::vector<std::string> data_ciphers;
  std::string data_ciphers_fallback;
  std::string auth;
  std::string comp_lzo;
  std::string ca;
  std::string cert;
  std::string key;
  std::string tls_auth;
  std::string key_direction;
  std::string tls_crypt;
  std::string tls_crypt_v2;
  std::string username;
  std::string password;
  std::map<std::string, std::string> peer_info;
  int ping = 0;
  int ping_restart = 0;
  int handshake_timeout = 0;
  int mtu = 0;
  bool remote_dns_resolve = false;
  std::vector<std::string> dns;

  static void Describe(FieldTable<OpenVPNOption>& field);
};

Result<BasePtr> NewOpenVPN(const OpenVPNOption& option);

}  // namespace kestrune::outbound
