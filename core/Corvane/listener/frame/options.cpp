#include "core/Corvane/listener/frame/options.h"

#include "base/url.h"

namespace kestrune::listener {

void MissingLayer::Describe(FieldTable<MissingLayer>& field) {
  field("enable", &MissingLayer::enable);
  field.Remain(&MissingLayer::settings);
}

void ShadowTLSHandshakeOptions::Describe(FieldTable<ShadowTLSHandshakeOptions>& field) {
  field("dest", &ShadowTLSHandshakeOptions::dest, kRequired);
  field("proxy", &ShadowTLSHandshakeOptions::proxy);
}

void ShadowTLSUser::Describe(FieldTable<ShadowTLSUser>& field) {
  field("name", &ShadowTLSUser::name);
  field("password", &ShadowTLSUser::password, kSecret);
}

void ShadowTLSFront::Describe(FieldTable<ShadowTLSFront>& field) {
  field("enable", &ShadowTLSFront::enable, kRequired);
  field("version", &ShadowTLSFront::version);
  field("password", &ShadowTLSFront::password, kSecret);
  field("users", &ShadowTLSFront::users);
  field("handshake", &ShadowTLSFront::handshake);
  field("handshake-for-server-name", &ShadowTLSFront::handshake_for_server_name);
  field("strict-mode", &ShadowTLSFront::strict_mode);
  field("wildcard-sni", &ShadowTLSFront::wildcard_sni);
}

void ResTLSFront::Describe(FieldTable<ResTLSFront>& field) {
  field("enable", &ResTLSFront::enable, kRequired);
  field("dest", &ResTLSFront::dest, kRequired);
  field("password", &ResTLSFront::password, kRequired | kSecret);
  field("restls-script", &ResTLSFront::restls_script);
  field("min-record-len", &ResTLSFront::min_record_len);
  field("proxy", &ResTLSFront::proxy);
}

void JLSUser::Describe(FieldTable<JLSUser>& field) {
  field("username", &JLSUser::username, kRequired);
  field("password", &JLSUser::password, kRequired | kSecret);
}

void JLSFront::Describe(FieldTable<JLSFront>& field) {
  field("enable", &JLSFront::enable, kRequired);
  field("users", &JLSFront::users, kRequired);
  field("sni", &JLSFront::sni);
  field("dest", &JLSFront::dest, kRequired);
  field("alpn", &JLSFront::alpn);
  field("proxy", &JLSFront::proxy);
  field("rate-limit", &JLSFront::rate_limit);
}

void TLSMirrorFront::Describe(FieldTable<TLSMirrorFront>& field) {
  field("primary-key", &TLSMirrorFront::primary_key, kSecret);
  field("dest", &TLSMirrorFront::dest);
  field("proxy", &TLSMirrorFront::proxy);
  field("explicit-nonce-ciphersuites", &TLSMirrorFront::explicit_nonce_ciphersuites);
  field("defer-instance-derived-write-time", &TLSMirrorFront::defer_instance_derived_write_time);
  field("transport-layer-padding", &TLSMirrorFront::transport_layer_padding);
  field("connection-enrolment", &TLSMirrorFront::connection_enrolment);
  field("sequence-watermarking-enabled", &TLSMirrorFront::sequence_watermarking_enabled);
}

void FrontOption::Describe(FieldTable<FrontOption>& field) {
  field.Base<BaseOption>();
  field("mux-option", &FrontOption::mux_option);
  field("shadow-tls", &FrontOption::shadow_tls);
  field("res-tls", &FrontOption::res_tls);
  field("jls-config", &FrontOption::jls_config);
}

void TransportOption::Describe(FieldTable<TransportOption>& field) {
  field.Base<FrontOption>();
  field("ws-path", &TransportOption::ws_path);
  field("grpc-service-name", &TransportOption::grpc_service_name);
  field("certificate", &TransportOption::certificate);
  field("private-key", &TransportOption::private_key, kSecret);
  field("client-auth-type", &TransportOption::client_auth_type);
  field("client-auth-cert", &TransportOption::client_auth_cert);
  field("ech-key", &TransportOption::ech_key, kSecret);
  field("reality-config", &TransportOption::reality_config);
}

std::optional<ServerLink> ServerLink::Parse(std::string_view text) {
  const Result<Url> url = Url::Parse(text);
  if (text.empty() || !url) return std::nullopt;
  const Url::UserInfo user = url->user.value_or(Url::UserInfo());
  return ServerLink{url->host, user.name, user.password.value_or("")};
}

Site ServerLink::SiteFor(std::string in_name, Tunnel& tunnel) const {
  return {.listen = listen,
          .listen_config = inbound::ListenConfig(),
          .additions = {std::move(in_name)},
          .tunnel = &tunnel};
}

}  // namespace kestrune::listener
