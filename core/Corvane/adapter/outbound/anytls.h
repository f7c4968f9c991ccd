// The AnyTLS adapter: streams, and datagrams over a stream, on sessions kept to one server inside
// TLS, or inside one of the layers that look like it.
#pragma once

#include "core/Corvane/adapter/outbound/base.h"
#include "core/Corvane/adapter/outbound/tls_options.h"

namespace kestrune::outbound {

struct AnyTLSOption : ServerOption {
  std::string password;
  std::vector<std::string> alpn;
  std::string sni;
  CertificateOptions certificates;
  std::string client_fingerprint;
  ECHOptions ech_opts;
  ShadowTLSOptions shadow_tls_opts;
  RestlsOptions restls_opts;
  JLSOptions jls_opts;
  int idle_session_check_interval = 0;  // seconds
  int idle_session_timeout = 0;         // seconds
  int min_idle_session = 0;
  bool disable_reuse = false;

  static void Describe(FieldTable<AnyTLSOption>& field);
};

Result<BasePtr> NewAnyTLS(AnyTLSOption option);

}  // namespace kestrune::outbound
