#include "core/Corvane/hub/executor/executor.h"

#include "base/scope_exit.h"
#include "base/text.h"
#include "core/Corvane/adapter/outboundgroup/group.h"
#include "core/Corvane/component/ca/config.h"
#include "core/Corvane/component/dialer/dialer.h"
#include "core/Corvane/component/http/request.h"
#include "core/Corvane/component/profile/cachefile/cache_file.h"
#include "core/Corvane/component/proxydialer/proxydialer.h"
#include "core/Corvane/component/resolver/resolver.h"
#include "core/Corvane/component/resolver/service.h"
#include "core/Corvane/component/updater/geo_updater.h"
#include "core/Corvane/component/updater/ui_updater.h"
#include "core/Corvane/dns/server.h"
#include "core/Corvane/dns/service.h"
#include "core/Corvane/hub/executor/general.h"
#include "core/Corvane/listener/inner/inner.h"
#include "core/Corvane/log/log.h"
#include "core/Corvane/ntp/service/service.h"
#include "core/Corvane/tunnel/dns_dialer.h"
#include "core/Corvane/tunnel/statistic/manager.h"
#include "core/Corvane/tunnel/tunnel.h"
#include "core/runtime/blocking.h"
#include "platform/files.h"
#include "platform/this_process.h"

namespace kestrune::executor {
namespace {

struct State {
  Mutex config_lock;
  TypedValue<config::Texts> proxy_names;
  TypedValue<std::function<void(const std::string&)>> loaded_hook;
};

State& TheState() {
  static auto* const state = new State();
  return *state;
}

void UpdateTrust(const config::Texts& certificates) {
  ca::ResetCertificate();
  for (const std::string& certificate : certificates) {
    const Status added = ca::AddCertificate(certificate);
    // A key given here by mistake is the one text that the log must not quote.
    const std::string_view shown =
        Contains(certificate, "PRIVATE KEY") ? "(a private key)" : std::string_view(certificate);
    if (!added) log::Warnln("{}\nadd error: {}", shown, added.error());
  }
}

void UpdateUsers(const std::vector<auth::AuthUser>& users) {
  auth::DefaultAuthStore()->SetAuthenticator(auth::NewAuthenticator(users));
  if (!users.empty()) log::Infoln("Authentication of local server updated");
}

void UpdateSniffer(sniffer::Config config) {
  log::Infoln("{}", config.enable ? "Sniffer is loaded and working" : "Sniffer is closed");
  tunnel::Global().UpdateSniffer(sniffer::NewDispatcher(std::move(config)));
}

void UpdateNTP(const config::NTP& settings) {
  if (!settings.enable) return ntp::ReCreateNTPService({});
  ntp::ReCreateNTPService(
      {.server = NetAddr::FromHost(settings.server, settings.port),
       .interval = std::chrono::minutes(std::clamp(settings.interval, 0, 1 << 24)),
       .dialer = settings.dialer_proxy.empty()
                     ? dialer::NewDialer()
                     : proxydialer::NewByName(settings.dialer_proxy, tunnel::Global()),
       .write_to_system = settings.write_to_system});
}

void UpdateDNS(config::DNS settings, bool ipv6) {
  if (!settings.enable) {
    resolver::SetResolvers({});
    resolver::SetDefaultHostMapper(nullptr);
    resolver::SetDefaultService(nullptr);
    return dns::ReCreateServer("", 0, nullptr);
  }
  settings.resolver.ipv6 &= ipv6;
  settings.enhancer.ipv6 &= ipv6;
  const resolver::Resolvers resolvers = dns::NewResolver(settings.resolver);
  const auto enhancer = dns::NewEnhancer(std::move(settings.enhancer));
  enhancer->PatchFrom(resolver::DefaultHostMapper());
  const resolver::ServicePtr service = dns::NewService(resolvers.main, enhancer);

  resolver::SetResolvers(resolvers);
  resolver::SetDefaultHostMapper(enhancer);
  resolver::SetDefaultService(service);
  resolver::SetUseSystemHosts(settings.use_system_hosts);
  dns::ReCreateServer(settings.listen, settings.listen_routing_mark, service);
}

void Select(const ProxyMap& proxies, const Selections& selections) {
  for (const auto& [name, member] : selections) {
    const auto found = proxies.find(name);
    if (found == proxies.end()) continue;
    const auto group =
        std::dynamic_pointer_cast<outboundgroup::SelectAble>(found->second->Adapter());
    if (group) group->ForceSet(member);
  }
}

void Load(Provider& provider) {
  const bool compatible = provider.VehicleType() == VehicleType::kCompatible;
  log::Infoln("Start initial {}provider {}", compatible ? "compatible " : "", provider.Name());
  if (const Status loaded = provider.Initial(); !loaded) {
    log::Warnln("initial {} provider {} error: {}",
                provider.Type() == ProviderType::kProxy ? "proxy" : "rule", provider.Name(),
                loaded.error());
  } else if (const auto hook = TheState().loaded_hook.Load()) {
    hook(provider.Name());
  }
}

void StartLoading(const auto& providers) {
  for (const auto& entry : providers) {
    Spawn([provider = entry.second] { Load(*provider); }, Placement::kNextLoop);
  }
}

}  // namespace

void Initialize() {
  proxydialer::SetTracker([](ConnPtr conn, MetadataPtr metadata) {
    return statistic::NewTCPTracker(std::move(conn), std::move(metadata),
                                    {.push_to_manager = false});
  });
  dns::Initialize(tunnel::NewDNSDialer);
}

Mutex& ConfigLock() { return TheState().config_lock; }

Result<config::Config> ParseWithPath(const std::string& path) {
  const std::string text =
      TRY(RunBlocking([&] { return platform::ReadFile(platform::PathOfText(path)); }));
  if (text.empty()) return Fail("configuration file {} is empty", path);
  return ParseWithBytes(text);
}

Result<config::Config> ParseWithBytes(std::string_view text) {
  // A large file takes a while, and the traffic of this loop must go on.
  return RunBlocking([&]() -> Result<config::Config> {
    config::RawConfig raw = TRY(config::UnmarshalRawConfig(text));
    const ScopeExit restore([before = GetGeneral()] { UpdateGeneral(before); });
    UpdateGeneral(raw.general);
    return config::ParseRawConfig(std::move(raw));
  });
}

void ApplyConfig(config::Config config, const Selections& selections) {
  tunnel::Dispatcher& dispatcher = tunnel::Global();
  const config::General& general = config.general;
  const config::Outbounds& outbounds = config.outbounds;
  log::SetLevel(general.log_level);

  // Connections are refused from here until the dispatcher runs again, so whatever may wait for
  // the disk and needs nothing of the running engine is done before.
  cachefile::SetStoreSelected(config.profile.store_selected);
  Select(outbounds.proxies, cachefile::Cache().SelectedMap());
  Select(outbounds.proxies, selections);
  dispatcher.SetStatus(tunnel::TunnelStatus::kSuspend);

  UpdateTrust(config.tls.custom_trust_cert);
  resolver::SetIP4PEnable(config.experimental.ip4p_enable);
  UpdateUsers(config.users);
  dispatcher.UpdateProxies(outbounds.proxies, outbounds.providers);
  TheState().proxy_names.Store(outbounds.names);
  dispatcher.UpdateRules(std::move(config.rules.main), std::move(config.rules.sub_rules),
                         config.rules.providers);
  UpdateSniffer(std::move(config.sniffer));
  resolver::SetDefaultHosts(std::move(config.hosts));
  UpdateGeneral(general);
  if (general.tcp_concurrent) log::Infoln("Use tcp concurrent");
  if (general.routing_mark > 0) log::Infoln("Use routing mark: {:#x}", general.routing_mark);
  UpdateNTP(config.ntp);
  UpdateDNS(config.dns, general.ipv6);
  listener::PatchTunnel(config.tunnels, dispatcher);
  // A forward that has moved may have held the DNS server's port.
  ReopenDnsServer(config.dns);

  dispatcher.SetStatus(tunnel::TunnelStatus::kInner);
  inner::SetTunnel(&dispatcher);
  http::SetInnerDial([](std::string_view address, std::string_view proxy) {
    return inner::HandleTcp(inner::GetTunnel(), address, proxy);
  });
  StartLoading(outbounds.providers);
  StartLoading(config.rules.providers);
  dispatcher.SetStatus(tunnel::TunnelStatus::kRunning);

  updater::SetGeoAutoUpdate(general.geo_auto_update);
  updater::SetGeoUpdateInterval(general.geo_update_interval);
  const config::Controller& controller = config.controller;
  updater::SetUiSource(
      {controller.external_ui, controller.external_ui_url, controller.external_ui_name});
  updater::AutoDownloadUI();
  resolver::ResetConnection();
  RunBlocking(platform::ReleaseFreeMemory);
}

void ReopenDnsServer(const config::DNS& dns) {
  dns::ReCreateServer(dns.enable ? dns.listen : "", dns.listen_routing_mark,
                      resolver::DefaultService());
}

config::Texts GetProxyNameList() { return TheState().proxy_names.Load(); }

void SetLoadedHook(std::function<void(const std::string&)> hook) {
  TheState().loaded_hook.Store(std::move(hook));
}

void Shutdown() {
  listener::StopListener();
  listener::Cleanup();
  resolver::StoreFakePoolState();
  log::Warnln("Corvane shutting down");
}

}  // namespace kestrune::executor
