// The TrustTunnel adapter: streams and UDP associations as CONNECT requests over HTTP/2 in TLS, or
// over HTTP/3, on a small pool of connections to the server.
#pragma once

#include "core/Corvane/adapter/outbound/base.h"
#include "core/Corvane/adapter/outbound/tls_options.h"

namespace kestrune::outbound {

struct TrustTunnelOption : ServerOption, CertificateOptions {
  std::string username;
  std::string password;
  std::vector<std::string> alpn;
  std::string sni;
  ECHOptions ech_opts;
  std::string client_fingerprint;
  bool health_check = false;
  bool quic = false;
  std::string congestion_controller;
  int cwnd = 0;
  std::string bbr_profile;
  int max_connections = 0;
  int min_streams = 0;
  int max_streams = 0;

  static void Describe(FieldTable<TrustTunnelOption>& field);
};

Result<BasePtr> NewTrustTunnel(const TrustTunnelOption& option);

}  // namespace kestrune::outbound
