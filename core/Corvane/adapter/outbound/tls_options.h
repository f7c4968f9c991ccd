// The options of TLS and of the layers that look like it, which many adapters share.
#pragma once

#include "base/record.h"
#include "core/Corvane/transport/carrier/tls.h"

namespace kestrune::outbound {

struct ECHOptions {
  bool enable = false;
  std::string config;  // without one, it is looked up in the DNS for each handshake
  std::string query_server_name;

  Result<ech::Config> Parse() const;
  static void Describe(FieldTable<ECHOptions>& field);
};

struct RealityOptions {
  std::string public_key;
  std::string short_id;
  bool support_x25519mlkem768 = false;

  // None without a key.
  Result<std::optional<tls::RealityConfig>> Parse() const;
  static void Describe(FieldTable<RealityOptions>& field);
};

struct JLSOptions {
  std::string username;
  std::string password;

  // None with both keys empty.
  Result<std::optional<jls::Config>> Parse() const;
  static void Describe(FieldTable<JLSOptions>& field);
};

struct RestlsOptions {
  std::string password;
  std::string version_hint;
  std::string restls_script;

  // None with all three empty. The server's name and the browser come from the proxy.
  Result<std::optional<restls::Config>> Parse(const std::string& server_name,
                                              std::string_view client_fingerprint) const;
  static void Describe(FieldTable<RestlsOptions>& field);
};

struct ShadowTLSOptions {
  std::string password;
  int version = 0;

  // None with neither key set.
  Result<std::optional<shadowtls::Config>> Parse() const;
  static void Describe(FieldTable<ShadowTLSOptions>& field);
};

// Which certificate to accept and which to show.
struct CertificateOptions {
  bool skip_cert_verify = false;
  std::string name_cert_verify;
  std::string fingerprint;
  std::string certificate;
  std::string private_key;

  carrier::TLSConfig ToTLSConfig(std::string host) const;
  static void Describe(FieldTable<CertificateOptions>& field);
};

}  // namespace kestrune::outbound
