#include "core/methods/lifecycle.h"

#include "core/Corvane/adapter/proxy/proxy.h"
#include "core/Corvane/component/dialer/dialer.h"
#include "core/Corvane/component/resolver/resolver.h"
#include "core/Corvane/component/updater/geo_updater.h"
#include "core/Corvane/constant/path.h"
#include "core/Corvane/constant/test_url.h"
#include "core/Corvane/hub/executor/executor.h"
#include "core/Corvane/hub/executor/general.h"
#include "core/Corvane/hub/route/server.h"
#include "core/Corvane/listener/tun/tun.h"
#include "core/Corvane/log/log.h"
#include "core/Corvane/tunnel/tunnel.h"
#include "core/runtime/blocking.h"
#include "platform/files.h"
#include "platform/this_process.h"

namespace kestrune::methods {
namespace {

constexpr char kNotInitialized[] = "not initialized";

// The TUN settings that an update of the running settings changes, among them those that the app's
// VPN settings decide, the strict route and the exclusions, which reach a running core by it alone.
struct TunUpdate {
  bool enable = false;
  std::optional<std::string> device;
  std::optional<TUNStack> stack;
  std::optional<config::Texts> dns_hijack;
  std::optional<bool> auto_route;
  std::optional<std::vector<IpPrefix>> route_address;
  std::optional<bool> strict_route;
  std::optional<std::vector<IpPrefix>> route_exclude_address;
  std::optional<config::Texts> exclude_interface;

  static void Describe(FieldTable<TunUpdate>& field) {
    field("enable", &TunUpdate::enable);
    field("device", &TunUpdate::device);
    field("stack", &TunUpdate::stack);
    field("dns-hijack", &TunUpdate::dns_hijack);
    field("auto-route", &TunUpdate::auto_route);
    field("route-address", &TunUpdate::route_address);
    field("strict-route", &TunUpdate::strict_route);
    field("route-exclude-address", &TunUpdate::route_exclude_address);
    field("exclude-interface", &TunUpdate::exclude_interface);
  }

  void ApplyTo(listener::Tun& tun) const {
    tun.enable = enable;
    tun.device = device.value_or(tun.device);
    tun.stack = stack.value_or(tun.stack);
    tun.dns_hijack = dns_hijack.value_or(tun.dns_hijack);
    tun.auto_route = auto_route.value_or(tun.auto_route);
    tun.route_address = route_address.value_or(tun.route_address);
    tun.strict_route = strict_route.value_or(tun.strict_route);
    tun.route_exclude_address = route_exclude_address.value_or(tun.route_exclude_address);
    tun.exclude_interface = exclude_interface.value_or(tun.exclude_interface);
  }
};

Result<config::RawConfig> ReadRawConfig(const std::string& path) {
  return RunBlocking([&]() -> Result<config::RawConfig> {
    const std::string text = TRY(platform::ReadFile(platform::PathOfText(path)));
    return config::UnmarshalRawConfig(text);
  });
}

void RestartGeoUpdater() {
  if (updater::GeoAutoUpdate()) updater::RegisterGeoUpdaterWithCancel();
}

}  // namespace

struct Lifecycle::InitParams {
  std::string home_dir;
  int64_t version = 0;

  static void Describe(FieldTable<InitParams>& field) {
    field("home-dir", &InitParams::home_dir);
    field("version", &InitParams::version);
  }
};

struct Lifecycle::SetupParams {
  executor::Selections selected_map;
  std::string test_url = outside::kTestUrl;

  static void Describe(FieldTable<SetupParams>& field) {
    field("selected-map", &SetupParams::selected_map);
    field("test-url", &SetupParams::test_url);
  }
};

struct Lifecycle::UpdateParams {
  std::optional<TunUpdate> tun;
  std::optional<bool> allow_lan;
  std::optional<int> mixed_port;
  std::optional<process::FindProcessMode> find_process_mode;
  std::optional<TunnelMode> mode;
  std::optional<log::LogLevel> log_level;
  std::optional<bool> ipv6;
  std::optional<bool> sniffing;
  std::optional<bool> tcp_concurrent;
  std::optional<std::string> external_controller;
  std::optional<std::string> interface_name;
  std::optional<bool> unified_delay;
  std::optional<bool> geo_auto_update;
  std::optional<int> geo_update_interval;

  static void Describe(FieldTable<UpdateParams>& field) {
    field("tun", &UpdateParams::tun);
    field("allow-lan", &UpdateParams::allow_lan);
    field("mixed-port", &UpdateParams::mixed_port);
    field("find-process-mode", &UpdateParams::find_process_mode);
    field("mode", &UpdateParams::mode);
    field("log-level", &UpdateParams::log_level);
    field("ipv6", &UpdateParams::ipv6);
    field("sniffing", &UpdateParams::sniffing);
    field("tcp-concurrent", &UpdateParams::tcp_concurrent);
    field("external-controller", &UpdateParams::external_controller);
    field("interface-name", &UpdateParams::interface_name);
    field("unified-delay", &UpdateParams::unified_delay);
    field("geo-auto-update", &UpdateParams::geo_auto_update);
    field("geo-update-interval", &UpdateParams::geo_update_interval);
  }
};

void Lifecycle::AddTo(link::MethodTable& table) {
  table["initDrovak"] = link::Bind(this, &Lifecycle::Init);
  table["getIsInit"] = link::Bind(this, &Lifecycle::IsInit);
  table["setupConfig"] = link::Bind(this, &Lifecycle::SetupConfig);
  table["updateConfig"] = link::Bind(this, &Lifecycle::UpdateConfig);
  table["validateConfig"] = link::Bind(this, &Lifecycle::ValidateConfig);
  table["getConfig"] = link::Bind(this, &Lifecycle::GetConfig);
  table["startListener"] = link::Bind(this, &Lifecycle::StartListener);
  table["stopListener"] = link::Bind(this, &Lifecycle::StopListener);
  table["clearEffect"] = link::Bind(this, &Lifecycle::ClearEffect);
  table["forceGc"] = link::Bind(this, &Lifecycle::ForceGc);
  table["shutdown"] = link::Bind(this, &Lifecycle::Shutdown);
  route::SetReplacedHook(
      [this](const config::Inbound& inbound, const listener::InboundListenerMap& listeners) {
        TakeOver(inbound, listeners);
      });
  route::SetPatchedHook([this](const Value& access) { TakeOverPatch(access); });
}

// A home that this core may not take leaves it as it was, and its words are the app's to show.
Result<Value> Lifecycle::Init(const InitParams& params) {
  const std::lock_guard lock(lock_);
  // A core that was killed with TUN mode on may have left rules that keep the network off the
  // links, whether or not this one is to run TUN mode.
  tun::RemoveLeftoversOnce();
  const Status taken = RunBlocking(
      [&] { return platform::MayTakeSupportFolder(platform::PathOfText(params.home_dir), app_); });
  if (!taken) return Fail(Error(link::kErrCore, taken.error().text()));
  Paths().SetHomeDir(params.home_dir);
  is_init_ = true;
  return Value(true);
}

std::string Lifecycle::SetupConfig(const SetupParams& params) {
  const std::lock_guard lock(lock_);
  if (!is_init_) return kNotInitialized;
  const std::lock_guard config_lock(executor::ConfigLock());
  SetDefaultTestURL(params.test_url);

  Result<config::Config> parsed = executor::ParseWithPath(Paths().Config());
  const std::string answer = parsed ? "" : parsed.error().text();
  if (!parsed) parsed = executor::ParseWithBytes("");  // the defaults
  if (!parsed) return answer;

  current_ = {parsed->general, parsed->controller, parsed->listeners};
  const std::vector<listener::TunnelConfig> forwards = parsed->tunnels;
  const config::DNS dns = parsed->dns;
  const route::Config control{parsed->controller, parsed->tls,
                              parsed->general.log_level == log::LogLevel::kDebug};
  const bool served = route::ReCreateServer(control);
  executor::ApplyConfig(std::move(*parsed), params.selected_map);
  const Status opened = UpdateListeners();
  // The apply opened the forwards and the DNS server, and the control interface opened, while the
  // listeners still held their old ports, which any of them may take over.
  listener::PatchTunnel(forwards, tunnel::Global());
  executor::ReopenDnsServer(dns);
  if (!served) (void)route::ReCreateServer(control);
  RestartGeoUpdater();
  return answer.empty() && !opened ? opened.error().text() : answer;
}

Result<Value> Lifecycle::UpdateConfig(const UpdateParams& params) {
  const std::lock_guard lock(lock_);
  if (!current_) return Fail("there is no configuration to update");
  // Or a parse, when it ends, would put back the settings that it found.
  const std::lock_guard config_lock(executor::ConfigLock());
  config::General& general = current_->general;
  general.mixed_port = params.mixed_port.value_or(general.mixed_port);
  general.allow_lan = params.allow_lan.value_or(general.allow_lan);
  if (params.tun) params.tun->ApplyTo(general.tun);

  tunnel::Dispatcher& dispatcher = tunnel::Global();
  if (params.sniffing) dispatcher.SetSniffing(*params.sniffing);
  if (params.find_process_mode) dispatcher.SetFindProcessMode(*params.find_process_mode);
  if (params.tcp_concurrent) dialer::SetTcpConcurrent(*params.tcp_concurrent);
  if (params.interface_name) dialer::SetDefaultInterface(*params.interface_name);
  if (params.unified_delay) adapter::SetUnifiedDelay(*params.unified_delay);
  if (params.mode) dispatcher.SetMode(*params.mode);
  if (params.log_level) log::SetLevel(*params.log_level);
  if (params.ipv6) resolver::SetDisableIPv6(!*params.ipv6);
  route::Config control;
  bool served = true;
  if (params.external_controller) {
    const config::Controller& before = current_->controller;
    control.controller = {.external_controller = *params.external_controller,
                          .secret = before.secret,
                          .cors = before.cors};
    served = route::ReCreateServer(control);
  }
  if (params.geo_auto_update) updater::SetGeoAutoUpdate(*params.geo_auto_update);
  if (params.geo_update_interval) updater::SetGeoUpdateInterval(*params.geo_update_interval);
  const Status opened = UpdateListeners();
  // Once more where it did not open, since a listener may have given up its port.
  if (!served) (void)route::ReCreateServer(control);
  RestartGeoUpdater();
  return Value(opened ? "" : opened.error().text());
}

std::string Lifecycle::ValidateConfig(const std::string& path) {
  const Result<config::RawConfig> raw = ReadRawConfig(path);
  return raw ? "" : raw.error().text();
}

Result<Value> Lifecycle::GetConfig(const std::string& path) {
  const Result<config::RawConfig> raw = ReadRawConfig(path);
  if (!raw) return Fail(Error(link::kErrCore, raw.error().text()));
  return raw->MarshalJSON();
}

// The words of a local proxy port that did not open take the place of true.
Result<Value> Lifecycle::StartListener() {
  const std::lock_guard lock(lock_);
  // Or a configuration put in place or patched over the control interface, which reads the ports
  // that run before it sets them again, would close them behind this.
  const std::lock_guard config_lock(executor::ConfigLock());
  listeners_wanted_ = true;
  const Status opened = UpdateListeners();
  resolver::ResetConnection();
  return opened ? Value(true) : Value(opened.error().text());
}

void Lifecycle::StopListener() {
  const std::lock_guard lock(lock_);
  // Or such a configuration would open them again behind this.
  const std::lock_guard config_lock(executor::ConfigLock());
  listeners_wanted_ = false;
  listener::StopListener();
  resolver::ResetConnection();
}

Status Lifecycle::UpdateListeners() {
  if (!current_) return {};
  if (!listeners_wanted_) {
    // The named listeners go on while the others are off, and follow who may use them.
    executor::UpdateAccess(current_->general);
    listener::PatchRunningInboundListeners(current_->listeners, tunnel::Global());
    return {};
  }
  // A named listener may take over a port that the general section gives up.
  executor::CloseChangingInbound(current_->general);
  listener::CloseChangingLinks(current_->general.shadowsocks_config,
                               current_->general.vmess_config);
  listener::PatchInboundListeners(current_->listeners, tunnel::Global(), /*drop_old=*/true);
  const Status opened = executor::UpdateInbound(current_->general);
  listener::ReCreateShadowSocks(current_->general.shadowsocks_config, tunnel::Global());
  listener::ReCreateVmess(current_->general.vmess_config, tunnel::Global());
  return opened;
}

// A configuration put in place over the control interface says who may use the local ports, the
// servers of the general section and the named listeners, now and at every later update, as one
// that the app sets up does.
void Lifecycle::TakeOver(const config::Inbound& inbound,
                         const listener::InboundListenerMap& listeners) {
  if (!current_) return;
  config::General& general = current_->general;
  general.TakeReachOf(inbound);
  general.tuic_server = inbound.tuic_server;
  general.shadowsocks_config = inbound.shadowsocks_config;
  general.vmess_config = inbound.vmess_config;
  current_->listeners = listeners;
  if (listeners_wanted_) {
    listener::PatchInboundListeners(listeners, tunnel::Global(), /*drop_old=*/true);
  } else {
    listener::PatchRunningInboundListeners(listeners, tunnel::Global());
  }
}

// And so does what a patch over the control interface says of them.
void Lifecycle::TakeOverPatch(const Value& access) {
  if (current_) (void)Decode(access, current_->general);
}

std::string Lifecycle::ClearEffect(const int64_t& profile_id) {
  if (!is_init_) return kNotInitialized;
  if (profile_id <= 0) return "invalid profile id";
  return RunBlocking([&]() -> std::string {
    const std::filesystem::path providers =
        platform::PathOfText(Paths().Resolve("profiles/providers"));
    if (const Status removed = platform::RemoveAll(providers / std::to_string(profile_id));
        !removed) {
      return removed.error().text();
    }
    std::error_code code;
    remove(providers, code);  // only if that was its last
    return "";
  });
}

void Lifecycle::ForceGc() {
  log::Infoln("[APP] request force GC");
  RunBlocking(platform::ReleaseFreeMemory);
}

void Lifecycle::Shutdown() {
  executor::Shutdown();
  ForceGc();
  is_init_ = false;
}

}  // namespace kestrune::methods
