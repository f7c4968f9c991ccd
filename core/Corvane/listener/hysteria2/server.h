// The Hysteria 2 server: one QUIC socket for each listen address, each an ordinary HTTP/3 site to
// whoever has no password.
#pragma once

#include "core/Corvane/listener/frame/options.h"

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

struct Hysteria2Option : BaseOption {
  // User name and password, in order: where two share a password, the later name counts.
  std::vector<std::pair<std::string, std::string>> users;
  std::string obfs;
  std::string obfs_password;
  int obfs_min_packet_size = 0;
  int obfs_max_packet_size = 0;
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
  int cwnd = 0;
  std::string bbr_profile;
  int udp_mtu = 0;
  bridge::MuxOption mux_option;
  Hysteria2RealmOption realm_opts;
  uint64_t initial_stream_receive_window = 0;
  uint64_t max_stream_receive_window = 0;
  uint64_t initial_connection_receive_window = 0;
  uint64_t max_connection_receive_window = 0;

  static void Describe(FieldTable<Hysteria2Option>& field);
};

Result<InboundListenerPtr> NewHysteria2(const Hysteria2Option& option);

}  // namespace kestrune::listener
