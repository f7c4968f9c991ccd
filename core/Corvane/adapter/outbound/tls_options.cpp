#include "core/Corvane/adapter/outbound/tls_options.h"

#include "base/encoding.h"
#include "core/Corvane/component/resolver/resolver.h"

namespace kestrune::outbound {

Result<ech::Config> ECHOptions::Parse() const {
  if (!enable) return ech::Config();
  if (config.empty()) {
    return ech::Config{[name = query_server_name](const Context& ctx, const std::string& server) {
      return resolver::ResolveECHWithResolver(ctx, name.empty() ? server : name,
                                              resolver::ProxyServerHostResolver());
    }};
  }
  const Bytes list = TRY(Base64Decode(config), "base64 decode ech config string failed");
  return ech::Config{[list](const Context&, const std::string&) { return list; }};
}

void ECHOptions::Describe(FieldTable<ECHOptions>& field) {
  field("enable", &ECHOptions::enable);
  field("config", &ECHOptions::config);
  field("query-server-name", &ECHOptions::query_server_name);
}

Result<std::optional<tls::RealityConfig>> RealityOptions::Parse() const {
  if (public_key.empty()) return std::nullopt;
  tls::RealityConfig config{.support_x25519mlkem768 = support_x25519mlkem768};
  const Result<Bytes> key = Base64Decode(public_key, Base64::kRawUrl);
  if (!key || key->size() != config.public_key.size()) return Fail("invalid REALITY public key");
  if (short_id.size() / 2 > config.short_id.size()) return Fail("invalid REALITY short id");
  const Result<Bytes> id = HexDecode(short_id);
  if (!id) return Fail("invalid REALITY short ID");
  CopyBytes(config.public_key, *key);
  CopyBytes(config.short_id, *id);
  return config;
}

void RealityOptions::Describe(FieldTable<RealityOptions>& field) {
  field("public-key", &RealityOptions::public_key, kRequired | kSecret);
  field("short-id", &RealityOptions::short_id, kSecret);
  field("support-x25519mlkem768", &RealityOptions::support_x25519mlkem768);
}

Result<std::optional<jls::Config>> JLSOptions::Parse() const {
  if (username.empty() && password.empty()) return std::nullopt;
  if (username.empty() != password.empty()) {
    return Fail("jls: {} is required", username.empty() ? "username" : "password");
  }
  return jls::Config{{username, password}};
}

void JLSOptions::Describe(FieldTable<JLSOptions>& field) {
  field("username", &JLSOptions::username, kRequired);
  field("password", &JLSOptions::password, kRequired | kSecret);
}

Result<std::optional<restls::Config>> RestlsOptions::Parse(
    const std::string& server_name, std::string_view client_fingerprint) const {
  if (password.empty() && version_hint.empty() && restls_script.empty()) return std::nullopt;
  return restls::NewRestlsConfig(server_name, password, version_hint, restls_script,
                                 client_fingerprint);
}

void RestlsOptions::Describe(FieldTable<RestlsOptions>& field) {
  field("password", &RestlsOptions::password, kSecret);
  field("version-hint", &RestlsOptions::version_hint);
  field("restls-script", &RestlsOptions::restls_script);
}

Result<std::optional<shadowtls::Config>> ShadowTLSOptions::Parse() const {
  if (password.empty() && version == 0) return std::nullopt;
  return shadowtls::NewConfig(password, version);
}

void ShadowTLSOptions::Describe(FieldTable<ShadowTLSOptions>& field) {
  field("password", &ShadowTLSOptions::password, kSecret);
  field("version", &ShadowTLSOptions::version);
}

carrier::TLSConfig CertificateOptions::ToTLSConfig(std::string host) const {
  return {std::move(host), skip_cert_verify, name_cert_verify,
          fingerprint,     certificate,      private_key};
}

void CertificateOptions::Describe(FieldTable<CertificateOptions>& field) {
  field("skip-cert-verify", &CertificateOptions::skip_cert_verify);
  field("name-cert-verify", &CertificateOptions::name_cert_verify);
  field("fingerprint", &CertificateOptions::fingerprint);
  field("certificate", &CertificateOptions::certificate);
  field("private-key", &CertificateOptions::private_key, kSecret);
}

}  // namespace kestrune::outbound
