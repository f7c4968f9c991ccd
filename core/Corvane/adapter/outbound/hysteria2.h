// The Hysteria 2 adapter: every stream and UDP session over one QUIC connection to the server,
// optionally obfuscated and hopping among the server's ports.
#pragma once

#include "core/Corvane/adapter/outbound/base.h"
#include "core/Corvane/adapter/outbound/tls_options.h"
#include "core/Corvane/transport/hysteria2/settings.h"

namespace kestrune::outbound {

struct Hysteria2RealmOption : CertificateOptions {
  bool enable = false;
  std::string server_url;
  std::string token;
  std::string realm_id;
  std::vector<std::string> stun_servers;
  std::string sni;
  std::vector<std::string> alpn;

  static void Describe(FieldTable<Hysteria2RealmOption>& field);
};

struct Hysteria2Option : BasicOption, CertificateOptions, hysteria2::TransportOption {
  std::string server;
  uint16_t port = 0;
  std::string ports;
  std::string hop_interval;
  std::string up;
  std::string down;
  std::string password;
  std::string sni;
  ECHOptions ech_opts;
  std::vector<std::string> alpn;
  Hysteria2RealmOption realm_opts;

  static void Describe(FieldTable<Hysteria2Option>& field);
};

Result<BasePtr> NewHysteria2(const Hysteria2Option& option);

}  // namespace kestrune::outbound
