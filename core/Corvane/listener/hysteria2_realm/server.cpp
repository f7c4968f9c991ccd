#include "core/Corvane/listener/hysteria2_realm/server.h"

#include "base/text.h"
#include "core/Corvane/component/tls/server_config.h"
#include "core/Corvane/listener/hysteria2_realm/routes.h"
#include "core/runtime/task_group.h"
#include "core/wire/tls/server.h"

namespace kestrune::listener {
namespace {

constexpr Duration kReapInterval = std::chrono::seconds(1);
constexpr Duration kHandshakeTimeout = std::chrono::seconds(10);

Result<MultiAddrListenerPtr> Open(const Hysteria2RealmServerOption& option, const Site& site) {
  const Result<Regex> pattern = Regex::Compile(option.realm_name_pattern);
  if (!pattern) {
    return Fail("invalid realm name pattern {}: {}", Quote(option.realm_name_pattern),
                pattern.error());
  }
  if (option.certificate.empty() != option.private_key.empty()) {
    return Fail("certificate and private-key must be given together");
  }
  // Without a key pair the service speaks plain HTTP, so it can check no client certificate.
  const std::optional<tls::ServerConfig> tls =
      TRY(tls::NewServerConfig({option.certificate, option.private_key, option.client_auth_type,
                                option.client_auth_cert, option.ech_key}));

  const auto store = std::make_shared<realm::Store>(realm::StoreOptions{
      .token = option.token,
      .max_realms = option.max_realms,
      .max_realms_per_ip = option.max_realms_per_ip,
      .proxy_header = option.trusted_proxy_header,
      .pattern = *pattern,
  });
  const http::Handler handler = realm::NewHandler(store);
  const auto lifetime = std::make_shared<CancelSource>();
  const auto bind = [&](Server& server) -> Status {
    server.OnClose([lifetime] { lifetime->Cancel(); });
    for (const std::string_view address : site.Addresses()) {
      TRY(server.ServeStreams(site.listen_config, address,
                              [handler, tls, lifetime](StreamPtr conn) {
                                const Context& ctx = lifetime->context();
                                if (tls) {
                                  Result<tls::ConnPtr> secured =
                                      tls::Server(ctx.WithTimeout(kHandshakeTimeout), conn, *tls);
                                  if (!secured) return conn->Close();
                                  conn = *secured;
                                }
                                http::ServeConn(ctx, conn, handler);
                              }));
    }
    auto reaper = std::make_shared<TaskGroup>(lifetime->context());
    reaper->Spawn([store, ctx = reaper->context()] {
      while (Sleep(ctx, kReapInterval)) store->RemoveExpired();
    });
    server.OnClose([reaper] { reaper->Cancel(); });
    return {};
  };
  return Server::Open(bind);
}

}  // namespace

void Hysteria2RealmServerOption::Describe(FieldTable<Hysteria2RealmServerOption>& field) {
  field.Base<BaseOption>();
  field("token", &Hysteria2RealmServerOption::token, kRequired | kSecret);
  field("max-realms", &Hysteria2RealmServerOption::max_realms, kOmitEmpty);
  field("max-realms-per-ip", &Hysteria2RealmServerOption::max_realms_per_ip, kOmitEmpty);
  field("trusted-proxy-header", &Hysteria2RealmServerOption::trusted_proxy_header, kOmitEmpty);
  field("realm-name-pattern", &Hysteria2RealmServerOption::realm_name_pattern, kOmitEmpty);
  field("certificate", &Hysteria2RealmServerOption::certificate);
  field("private-key", &Hysteria2RealmServerOption::private_key, kSecret);
  field("client-auth-type", &Hysteria2RealmServerOption::client_auth_type, kOmitEmpty);
  field("client-auth-cert", &Hysteria2RealmServerOption::client_auth_cert, kOmitEmpty);
  field("ech-key", &Hysteria2RealmServerOption::ech_key, kOmitEmpty | kSecret);
  field("alpn", &Hysteria2RealmServerOption::alpn, kOmitEmpty);
}

Result<InboundListenerPtr> NewHysteria2RealmServer(const Hysteria2RealmServerOption& option) {
  return NewInbound("Hysteria2_Realm", option,
                    [option](const Site& site) { return Open(option, site); });
}

}  // namespace kestrune::listener
