// The rendezvous service of Hysteria 2 realms as an inbound: its routes on every listen address,
// over TLS when a key pair is given. It hands nothing to the dispatcher.
#pragma once

#include "core/Corvane/listener/base/named.h"

namespace kestrune::listener {

struct Hysteria2RealmServerOption : BaseOption {
  std::string token;
  int64_t max_realms = 65536;
  int64_t max_realms_per_ip = 4;
  std::string trusted_proxy_header;
  std::string realm_name_pattern = "^[A-Za-z0-9][A-Za-z0-9_-]{0,63}$";
  std::string certificate;
  std::string private_key;
  std::string client_auth_type;
  std::string client_auth_cert;
  std::string ech_key;
  std::vector<std::string> alpn = {"h2", "http/1.1"};

  static void Describe(FieldTable<Hysteria2RealmServerOption>& field);
};

Result<InboundListenerPtr> NewHysteria2RealmServer(const Hysteria2RealmServerOption& option);

}  // namespace kestrune::listener
