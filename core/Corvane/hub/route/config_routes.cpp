#include "core/Corvane/constant/path.h"
#include "core/Corvane/hub/executor/executor.h"
#include "core/Corvane/hub/executor/general.h"
#include "core/Corvane/hub/route/routes.h"
#include "core/Corvane/hub/route/server.h"
#include "core/Corvane/log/log.h"
#include "core/Corvane/tunnel/tunnel.h"

namespace kestrune::route {
namespace {

using Keys = std::initializer_list<std::string_view>;

TypedValue<ReplacedHook>& TheReplacedHook() {
  static auto* const hook = new TypedValue<ReplacedHook>();
  return *hook;
}

TypedValue<PatchedHook>& ThePatchedHook() {
  static auto* const hook = new TypedValue<PatchedHook>();
  return *hook;
}

struct Source {
  std::string path;
  std::string payload;

  static void Describe(FieldTable<Source>& field) {
    field("path", &Source::path);
    field("payload", &Source::payload, kSecret);
  }
};

void GetConfigs(Exchange& exchange) { exchange.ReplyJson(executor::GetGeneral().MarshalJSON()); }

Result<config::Config> ParseSource(const Source& source) {
  if (!source.payload.empty()) return executor::ParseWithBytes(source.payload);
  if (source.path.empty()) return executor::ParseWithPath(Paths().Config());
  if (!std::filesystem::path(source.path).is_absolute()) return Fail("path is not a absolute path");
  if (!Paths().IsSafePath(source.path)) return Fail(Paths().ErrNotSafePath(source.path));
  return executor::ParseWithPath(source.path);
}

// Whoever holds the lock may be closing this very server, so waiting for it ends with the request.
Status Exclusively(Exchange& exchange, const std::function<Status()>& steps) {
  TRY(executor::ConfigLock().Lock(exchange.context()));
  const std::lock_guard lock(executor::ConfigLock(), std::adopt_lock);
  return steps();
}

// The ports that run, with who may use them as `wanted` says: a configuration put in place here
// leaves the ports where they are, but what it says of their reach goes with the logins it gives.
// The servers of the TUIC section and of links that run take its settings, logins and all. The TUN
// device is not among them, and what the listeners' stop has closed stays closed.
config::General RunningPortsFor(const config::Inbound& wanted) {
  config::General running = executor::GetGeneral();
  running.TakeReachOf(wanted);
  if (running.tuic_server.enable) running.tuic_server = wanted.tuic_server;
  // The running view shows the servers of links by their settings, which no link gives back.
  if (!running.shadowsocks_config.empty()) running.shadowsocks_config = wanted.shadowsocks_config;
  if (!running.vmess_config.empty()) running.vmess_config = wanted.vmess_config;
  return running;
}

void UpdateConfigs(Exchange& exchange) {
  Source source;
  const Result<Value> body = exchange.ReadJson();
  if (!body || !Decode(*body, source)) return exchange.RefuseBody();
  const Status applied = Exclusively(exchange, [&]() -> Status {
    config::Config config = TRY(ParseSource(source));
    const config::General ports = RunningPortsFor(config.general);
    const config::General wanted = config.general;
    const listener::InboundListenerMap listeners = config.listeners;
    executor::ApplyConfig(std::move(config));
    // A named listener may take over a port that they give up.
    executor::CloseChangingInbound(ports);
    listener::CloseChangingLinks(ports.shadowsocks_config, ports.vmess_config);
    if (const ReplacedHook hook = TheReplacedHook().Load()) hook(wanted, listeners);
    // Done all the same: the log tells of a port that did not open.
    (void)executor::UpdatePorts(ports);
    listener::ReCreateShadowSocks(ports.shadowsocks_config, tunnel::Global());
    listener::ReCreateVmess(ports.vmess_config, tunnel::Global());
    return {};
  });
  exchange.ReplyOutcome(applied, 400);
}

// A section that is patched is switched off unless it says otherwise.
void TrimSection(Value& patch, std::string_view name, Keys fixed) {
  Value* const section = patch.Find(name);
  if (section == nullptr || !section->IsMap()) return;
  for (const std::string_view key : fixed) section->Erase(key);
  if ((*section)["enable"].IsNull()) section->Set("enable", false);
}

// What may be changed in place. Its keys are those of the configuration file.
Value Patchable(const ValueMap& body) {
  Value patch = ValueMap();
  for (const std::string_view key : Keys{"port",
                                         "socks-port",
                                         "redir-port",
                                         "tproxy-port",
                                         "mixed-port",
                                         "tun",
                                         "tuic-server",
                                         "ss-config",
                                         "vmess-config",
                                         "allow-lan",
                                         "skip-auth-prefixes",
                                         "lan-allowed-ips",
                                         "lan-disallowed-ips",
                                         "bind-address",
                                         "mode",
                                         "log-level",
                                         "ipv6",
                                         "tcp-concurrent",
                                         "find-process-mode",
                                         "interface-name"}) {
    if (!body[key].IsNull()) patch.Set(key, body[key]);
  }
  TrimSection(patch, "tun",
              {"inet4-address", "exclude-src-port", "exclude-src-port-range", "exclude-dst-port",
               "exclude-dst-port-range", "disable-icmp-forwarding"});
  TrimSection(patch, "tuic-server",
              {"client-auth-type", "client-auth-cert", "ech-key", "max-datagram-frame-size"});
  return patch;
}

Status ApplyPatch(const ValueMap& body) {
  config::General general = executor::GetGeneral();
  const Value patch = Patchable(body);
  TRY(Decode(patch, general));
  TRY(Decode(body["sniffing"], general.sniffing));

  tunnel::Dispatcher& dispatcher = tunnel::Global();
  executor::UpdateGeneral(general);
  dispatcher.SetSniffing(general.sniffing);
  // What the servers of links show is not their links: only those that the patch names are set.
  const auto patched = [&](std::string_view key, const std::string& link) {
    return patch.Contains(key) ? std::optional<std::string_view>(link) : std::nullopt;
  };
  const std::optional<std::string_view> shadowsocks =
      patched("ss-config", general.shadowsocks_config);
  const std::optional<std::string_view> vmess = patched("vmess-config", general.vmess_config);
  // A local port may take over the port that one of them gives up.
  listener::CloseChangingLinks(shadowsocks, vmess);
  // Done all the same: the log tells of a port that did not open.
  (void)executor::UpdateInbound(general);
  if (shadowsocks) listener::ReCreateShadowSocks(*shadowsocks, dispatcher);
  if (vmess) listener::ReCreateVmess(*vmess, dispatcher);
  log::SetLevel(general.log_level);
  if (const PatchedHook hook = ThePatchedHook().Load()) {
    Value access = ValueMap();
    for (const std::string_view key :
         Keys{"allow-lan", "bind-address", "skip-auth-prefixes", "lan-allowed-ips",
              "lan-disallowed-ips", "tuic-server", "ss-config", "vmess-config"}) {
      if (patch.Contains(key)) access.Set(key, patch[key]);
    }
    hook(access);
  }
  return {};
}

void PatchConfigs(Exchange& exchange) {
  const Result<Value> body = exchange.ReadJson();
  if (!body || !body->IsMap() ||
      !Exclusively(exchange, [&] { return ApplyPatch(body->AsMap()); })) {
    return exchange.RefuseBody();
  }
  exchange.ReplyEmpty();
}

}  // namespace

void SetReplacedHook(ReplacedHook hook) { TheReplacedHook().Store(std::move(hook)); }

void SetPatchedHook(PatchedHook hook) { ThePatchedHook().Store(std::move(hook)); }

Routes ConfigRoutes() {
  static constexpr Route kRoutes[] = {{"GET", "/configs", GetConfigs},
                                      {"PUT", "/configs", UpdateConfigs},
                                      {"PATCH", "/configs", PatchConfigs}};
  return kRoutes;
}

}  // namespace kestrune::route
