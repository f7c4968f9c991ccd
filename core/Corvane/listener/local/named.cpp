#include "core/Corvane/listener/local/named.h"

#include "core/Corvane/listener/local/ports.h"

namespace kestrune::listener {
namespace {

auth::AuthStorePtr GetAuthStore(const std::optional<std::vector<LocalUser>>& users) {
  if (!users) return auth::DefaultAuthStore();
  std::vector<auth::AuthUser> logins;
  for (const auto& [username, password] : *users) logins.push_back({username, password});
  return std::make_shared<auth::AuthStore>(auth::NewAuthenticator(logins));
}

Opener ProxyPortOpener(const HTTPOption& option, const ProxyPort& kind) {
  const AuthServer config{GetAuthStore(option.users),
                          {option.certificate, option.private_key, option.client_auth_type,
                           option.client_auth_cert, option.ech_key},
                          option.reality_config};
  return [kind, config](const Site& site) { return OpenProxyPort(site, kind, config); };
}

}  // namespace

void LocalUser::Describe(FieldTable<LocalUser>& field) {
  field("username", &LocalUser::username, kRequired);
  field("password", &LocalUser::password, kRequired | kSecret);
}

void HTTPOption::Describe(FieldTable<HTTPOption>& field) {
  field.Base<BaseOption>();
  field("users", &HTTPOption::users);
  field("certificate", &HTTPOption::certificate);
  field("private-key", &HTTPOption::private_key, kSecret);
  field("client-auth-type", &HTTPOption::client_auth_type);
  field("client-auth-cert", &HTTPOption::client_auth_cert);
  field("ech-key", &HTTPOption::ech_key, kSecret);
  field("reality-config", &HTTPOption::reality_config);
}

void SocksOption::Describe(FieldTable<SocksOption>& field) {
  field.Base<HTTPOption>();
  field("udp", &SocksOption::udp);
}

void TunnelOption::Describe(FieldTable<TunnelOption>& field) {
  field.Base<BaseOption>();
  field("network", &TunnelOption::network, kRequired);
  field("target", &TunnelOption::target, kRequired);
}

Result<InboundListenerPtr> NewHTTP(const HTTPOption& option) {
  return NewInbound("HTTP", option, ProxyPortOpener(option, {.http = true}));
}

Result<InboundListenerPtr> NewSocks(const SocksOption& option) {
  return NewInbound("SOCKS", option, ProxyPortOpener(option, {.socks = true, .udp = option.udp}));
}

Result<InboundListenerPtr> NewMixed(const MixedOption& option) {
  return NewInbound("Mixed(http+socks)", option,
                    ProxyPortOpener(option, {.http = true, .socks = true, .udp = option.udp}));
}

Result<InboundListenerPtr> NewRedir(const BaseOption& option) {
  return NewInbound("Redir", option, OpenRedir);
}

Result<InboundListenerPtr> NewTProxy(const BaseOption& option) {
  return NewInbound("TProxy", option, OpenTProxy);
}

Result<InboundListenerPtr> NewTunnel(const TunnelOption& option) {
  const auto open = [option](const Site& site) {
    return OpenForward(site, option.network, option.target);
  };
  return NewInbound("Tunnel", option, open, option.target);
}

}  // namespace kestrune::listener
