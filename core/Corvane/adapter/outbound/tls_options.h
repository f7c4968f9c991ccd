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

// The engine lacks the next three layers. Their Parse tells whether one is asked for.
struct JLSOptions {
  std::string username;
  std::string password;

  Result<bool> Parse() const;
  static void Describe(FieldTable<JLSOptions>& field);
};

struct RestlsOptions {
  std::string password;
  std::string version_hint;
  std::string restls_script;

  bool Parse() const;
  static void Describe(FieldTable<RestlsOptions>& field);
};

struct ShadowTLSOptions {
  std::string password;
  int version = 0;

  Result<bool> Parse() const;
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
