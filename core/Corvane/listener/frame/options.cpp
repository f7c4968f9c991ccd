#include "core/Corvane/listener/frame/options.h"

#include "base/url.h"

namespace kestrune::listener {

void MissingLayer::Describe(FieldTable<MissingLayer>& field) {
  field("enable", &MissingLayer::enable);
  field.Remain(&MissingLayer::settings);
}

void FrontOption::Describe(FieldTable<FrontOption>& field) {
  field.Base<BaseOption>();
  field("mux-option", &FrontOption::mux_option);
  field("shadow-tls", &FrontOption::shadow_tls, kSecret);
  field("res-tls", &FrontOption::res_tls, kSecret);
  field("jls-config", &FrontOption::jls_config, kSecret);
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
