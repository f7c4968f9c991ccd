// The Hysteria 2 server: one QUIC socket for each listen address, each an ordinary HTTP/3 site to
// whoever has no password.
#pragma once

#include "core/Corvane/listener/frame/options.h"
#include "core/Corvane/transport/hysteria2/settings.h"

namespace kestrune::listener {

struct Hysteria2RealmOption {
  bool enable = false;
  std::string server_url;
  std::string token;
  std::string realm_id;
  std::vector<std::string> stun_servers;
  std::string sni;
  bool skip_cert_verify = false;
  std::string name_cert_verify;
  std::string fingerprint;
  std::string certificate;
  std::string private_key;
  std::vector<std::string> alpn;
  std::string proxy;

  static void Describe(FieldTable<Hysteria2RealmOption>& field);
};

struct Hysteria2Option : BaseOption, hysteria2::TransportOption {
  // User name and password, in order: where two share a password, the later name counts.
  std::vector<std::pair<std::string, std::string>> users;
  std::string certificate;
  std::string private_key;
  std::string client_auth_type;
  std::string client_auth_cert;
  std::string ech_key;
  int max_idle_time = 0;
  std::vector<std::string> alpn;
  std::string up;
  std::string down;
  bool ignore_client_bandwidth = false;
  std::string masquerade;
  bridge::MuxOption mux_option;
  Hysteria2RealmOption realm_opts;

  static void Describe(FieldTable<Hysteria2Option>& field);
};

Result<InboundListenerPtr> NewHysteria2(const Hysteria2Option& option);

}  // namespace kestrune::listener
