#include "app/config_compile/core_config.h"

#include <QCryptographicHash>
#include <algorithm>

#include "app/config_compile/proxy_filter.h"
#include "app/config_compile/proxy_groups.h"
#include "app/config_compile/settings_overlay.h"
#include "app/models/app_log.h"
#include "app/models/patch_settings.h"
#include "app/models/rule_text.h"
#include "app/state/qt_text.h"
#include "base/address.h"
#include "base/text.h"
#include "base/url.h"
#include "base/yaml.h"

namespace kestrune::app {
namespace {

constexpr char kSystemResolver[] = "system://";

PatchDrovakConfig realPatchConfig(const Config& settings, bool tunAuthorized) {
  const AppSettingProps& app = settings.appSettingProps;
  PatchDrovakConfig patch = settings.patchDrovakConfig;
  patch.tun = buildTunSection(tunWithAutoRoute(patch.tun), app, settings.vpnProps);
  patch.tun.enable = settings.patchDrovakConfig.tun.enable && tunAuthorized;
  return withGeoSettings(withLocalProxyPorts(patch, app), app);
}

// A list when the text names several servers, else the text.
Value serverList(const QString& text) {
  const std::string servers = text.toStdString();
  const auto pieces = Fields(servers, ", ;");
  return pieces.size() > 1 ? Value(ToStrings(pieces)) : Value(servers);
}

void writeGeneralKeys(ValueMap& config, const PatchDrovakConfig& patch, const QString& defaultUA) {
  const Value encoded = Encode(patch);
  for (const char* key : {"external-controller", "tcp-concurrent", "unified-delay", "log-level",
                          "port", "socks-port", "keep-alive-interval", "mixed-port", "redir-port",
                          "tproxy-port", "find-process-mode", "allow-lan", "mode", "geodata-loader",
                          "geox-url", "geo-auto-update", "geo-update-interval"}) {
    config.Set(key, encoded[key]);
  }
  // The app decides how the core is controlled; a subscription has no say in that.
  for (const char* key :
       {"external-controller-tls", "external-controller-pipe", "external-controller-unix",
        "external-ui", "external-ui-url", "interface-name"}) {
    config.Set(key, "");
  }
  config.Set("ipv6", patch.tun.enable || patch.ipv6);
  config.Set("global-ua", patch.globalUa.value_or(defaultUA).toStdString());
  config.Slot("profile").Set("store-selected", false);
  ValueMap& hosts = config.Slot("hosts").MutableMap();
  for (auto host = patch.hosts.begin(); host != patch.hosts.end(); ++host) {
    hosts.Set(host.key().toStdString(), serverList(host.value()));
  }
}

// Every web page the user opens can send requests to the control interface, and every program of
// this machine can, so it asks for the profile's secret, or else the app's own. It is written even
// while the interface is closed, since the app may open it later without compiling again.
Status writeControllerSecret(ValueMap& config, const PatchDrovakConfig& patch, const QString& own) {
  if (!config["secret"].IsNull() && !config["secret"].ToString().empty()) return {};
  if (!own.isEmpty()) {
    config.Set("secret", own.toStdString());
  } else if (patch.externalController == ExternalControllerStatus::open) {
    return Fail("the control interface has no secret");
  }
  return {};
}

void writeTunSection(ValueMap& config, const Tun& tun) {
  constexpr std::string_view kExcluded = "route-exclude-address";
  Value& section = config.Slot("tun");
  UniqueTexts excluded(itemTexts(section[kExcluded]));
  excluded.addAll(toTexts(tun.routeExcludeAddress));
  const Value encoded = Encode(tun);
  for (const auto& [key, value] : encoded.AsMap()) {
    if (key != kExcluded) section.Set(key, value);
  }
  if (!excluded.list().empty()) section.Set(kExcluded, excluded.list());
}

void writeSnifferPortsAsTexts(ValueMap& config) {
  if (!config["sniffer"]["sniff"].IsMap()) return;
  for (auto& [protocol, options] : config.Slot("sniffer").Slot("sniff").MutableMap()) {
    if (options["ports"].IsList()) options.Set("ports", itemTexts(options["ports"]));
  }
}

void writeDnsSection(ValueMap& config, Dns dns, const Config& settings) {
  const bool profileDnsOn = config["dns"]["enable"].AsBool();
  if (settings.overrideDns || !profileDnsOn) {
    if (!profileDnsOn) dns.nameserver.append(kSystemResolver);
    ValueMap policy;
    for (const auto& [pattern, servers] : dns.nameserverPolicy) {
      policy.Set(pattern.toStdString(), serverList(servers));
    }
    config.Set("dns", Encode(dns)).Set("nameserver-policy", std::move(policy));
  }
  if (!settings.networkProps.appendSystemDns) return;
  ValueList& servers = config.Slot("dns").Slot("nameserver").MutableList();
  if (std::ranges::count(servers, Value(kSystemResolver)) == 0)
    servers.emplace_back(kSystemResolver);
}

// A downloaded provider lives in its profile's own folder, wherever the profile would have it.
void writeProviderPaths(ValueMap& config, std::string_view key, const QString& folder) {
  if (!config[key].IsMap()) return;
  for (auto& [name, provider] : config.Slot(key).MutableMap()) {
    if (provider["type"].AsString() != "http" || provider["url"].IsNull()) continue;
    const QString file = configDigest(toQByteArray(provider["url"].ToString()));
    provider.Set("path", (folder + u'/' + file).toStdString());
  }
}

std::optional<QString> finalTarget(const Texts& rules) {
  for (auto text = rules.rbegin(); text != rules.rend(); ++text) {
    const Result<Rule> rule = parseRule(toQString(*text));
    if (rule && rule->ruleAction == RuleAction::MATCH) return rule->ruleTarget;
  }
  return std::nullopt;
}

// The first `guards` rules are the app's own for UDP: they lead whatever the user's override puts
// in place of the profile's rules or ahead of them.
Texts assembleRules(const Value& profileRules, const SetupState& setup, size_t guards) {
  const Texts all = itemTexts(profileRules);
  Texts rules(all.begin(), all.begin() + static_cast<ptrdiff_t>(std::min(guards, all.size())));
  const Texts own(all.begin() + static_cast<ptrdiff_t>(rules.size()), all.end());
  if (setup.overwriteType == OverwriteType::custom && !setup.rules.isEmpty()) {
    for (const Rule& rule : setup.rules) rules.push_back(ruleText(rule).toStdString());
    return rules;
  }
  if (setup.overwriteType == OverwriteType::standard) {
    for (Rule rule : setup.addedRules) {
      // The target "MATCH" stands for wherever the profile sends all other traffic.
      if (rule.ruleTarget.value_or("").toUpper() == u"MATCH") {
        rule.ruleTarget = finalTarget(own).value_or(*rule.ruleTarget);
      }
      rules.push_back(ruleText(rule).toStdString());
    }
  }
  rules.insert(rules.end(), own.begin(), own.end());
  return rules;
}

void writeCustomOverwriteGroups(ValueMap& config, const SetupState& setup) {
  if (setup.overwriteType != OverwriteType::custom || setup.proxyGroups.isEmpty()) return;
  ValueList groups;
  for (const ProxyGroup& group : setup.proxyGroups) {
    const Value encoded = Encode(group);
    Value& written = groups.emplace_back();
    for (const auto& [key, value] : encoded.AsMap()) {
      if (!value.IsNull()) written.Set(key, value);
    }
  }
  // Without rules of the user's own, the rules in force name the profile's groups, which the
  // engine would not find: those that the user's groups don't take the place of stay.
  if (setup.rules.isEmpty()) {
    const Texts own = entryNames(Value(groups));
    for (const Value& group : config["proxy-groups"].AsList()) {
      if (std::ranges::count(own, group["name"].ToString()) == 0) groups.push_back(group);
    }
  }
  config.Set("proxy-groups", std::move(groups));
}

// The loopback address in place of any other, so that a port opened there is reached from this
// machine alone.
std::string onThisMachine(std::string_view host) {
  return IpAddr::ParseOrNone(host).IsLoopback() ? std::string(host) : "127.0.0.1";
}

// A server's "host:port" bound to the loopback address of its own family; an address that does
// not read as one is left for the core to refuse.
std::string listenOnThisMachine(const std::string& listen) {
  const Result<HostPort> parts = SplitHostPort(listen);
  if (!parts) return listen;
  const IpAddr address = IpAddr::ParseOrNone(parts->host);
  if (address.IsLoopback()) return listen;
  const bool v6 = address.Is6() || parts->host.find(':') != std::string::npos;
  return JoinHostPort(v6 ? "::1" : "127.0.0.1", parts->port);
}

// A server given as a link, "scheme://user:password@host:port", listens on the link's host.
void confineServerLink(Value& link) {
  if (!link.IsString() || link.AsString().empty()) return;
  Result<Url> url = Url::Parse(link.AsString());
  if (!url || url->host.empty()) return;
  url->host = listenOnThisMachine(url->host);
  link = url->ToString();
}

// A tunnel's "address", as host and port, or its text form "network,address,target[,proxy]".
void confineTunnel(Value& tunnel) {
  if (tunnel.IsMap()) {
    Value* address = tunnel.Find("address");
    if (address == nullptr || !address->IsString()) return;
    const Result<HostPort> parts = SplitHostPort(address->AsString());
    if (parts) *address = JoinHostPort(onThisMachine(parts->host), parts->port);
  } else if (tunnel.IsString()) {
    std::vector<std::string> fields = ToStrings(Split(tunnel.AsString(), ","));
    if (fields.size() < 3) return;
    const Result<HostPort> parts = SplitHostPort(Trim(fields[1]));
    if (!parts) return;
    fields[1] = JoinHostPort(onThisMachine(parts->host), parts->port);
    tunnel = Join(fields, ",");
  }
}

// What a subscription brings is a stranger's to write: its listeners, tunnels and servers would
// otherwise open ports to the whole network, with no login or a login of its choosing, whether or
// not the user shares the app's own ports there.
void confineDownloadedPorts(ValueMap& config, const Profile& profile, bool allowLan) {
  if (profile.url.isEmpty() || allowLan) return;
  if (Value* listeners = config.Find("listeners"); listeners != nullptr && listeners->IsList()) {
    for (Value& listener : listeners->MutableList()) {
      if (!listener.IsMap()) continue;
      const Value* listen = listener.Find("listen");
      const std::string host = listen != nullptr && listen->IsString() ? listen->AsString() : "";
      listener.Set("listen", onThisMachine(host));
    }
  }
  if (Value* tunnels = config.Find("tunnels"); tunnels != nullptr && tunnels->IsList()) {
    for (Value& tunnel : tunnels->MutableList()) confineTunnel(tunnel);
  }
  for (const char* section : {"dns", "tuic-server"}) {
    Value* server = config.Find(section);
    if (server == nullptr || !server->IsMap()) continue;
    if (Value* listen = server->Find("listen"); listen != nullptr && listen->IsString()) {
      *listen = listenOnThisMachine(listen->AsString());
    }
  }
  for (const char* key : {"ss-config", "vmess-config"}) {
    if (Value* link = config.Find(key); link != nullptr) confineServerLink(*link);
  }
}

// A TUN listener sets up an adapter with routes of its own once the core may: that is for the
// user's TUN switch alone to do, not for a downloaded file.
void dropDownloadedAdapters(ValueMap& config, const Profile& profile) {
  if (profile.url.isEmpty()) return;
  if (Value* listeners = config.Find("listeners"); listeners != nullptr && listeners->IsList()) {
    std::erase_if(listeners->MutableList(), [](const Value& listener) {
      const Value* type = listener.IsMap() ? listener.Find("type") : nullptr;
      return type != nullptr && type->IsString() && type->AsString() == "tun";
    });
  }
}

}  // namespace

void confineSubscription(ValueMap& config, const Profile& profile, const Config& settings) {
  confineDownloadedPorts(config, profile, realPatchConfig(settings, false).allowLan);
  dropDownloadedAdapters(config, profile);
}

QString configDigest(const QByteArray& text) {
  return QCryptographicHash::hash(text, QCryptographicHash::Md5).toHex();
}

Result<ValueMap> buildCoreConfigMap(MakeRealProfileState state) {
  ValueMap config = std::move(state.rawConfig);
  AppSettingProps& app = state.settings.appSettingProps;
  const PatchDrovakConfig patch = realPatchConfig(state.settings, state.tunAuthorized);
  // As an older release stored it, or as the local proxy moved onto it since.
  if (isFrontProxyUsable(app.frontProxy) && isOwnLocalProxy(app.frontProxy, patch)) {
    printLog(qformat("The upstream proxy {}:{} is the app's own local proxy and is left out",
                     app.frontProxy.address.trimmed(), app.frontProxy.port.trimmed()),
             LogLevel::warning);
    app.frontProxy.enabled = false;
  }

  QStringList laterNames = appGroupNames(config, app);
  if (app.tailscaleEnabled) laterNames.append(kTailnetProxyName);
  applyRoutingConfig(config, state.routing, laterNames);
  TRY(applyAppSettingsToConfig(config, app, patch.allowLan));

  writeGeneralKeys(config, patch, state.defaultUA);
  TRY(writeControllerSecret(config, patch, app.controllerSecret));
  writeTunSection(config, patch.tun);
  writeSnifferPortsAsTexts(config);
  // Whoever reaches the resolver's port has the user's upstreams, and with respect-rules his
  // proxies, look names up for him, and draws answers far larger than his queries.
  Dns dns = patch.dns;
  if (!patch.allowLan) dns.listen = toQString(listenOnThisMachine(dns.listen.toStdString()));
  writeDnsSection(config, std::move(dns), state.settings);
  const QString providers = qformat("{}/providers/{}", state.profilesPath, state.profile.id);
  writeProviderPaths(config, "proxy-providers", providers + "/proxies");
  writeProviderPaths(config, "rule-providers", providers + "/rules");
  config.Set("rules", assembleRules(config["rules"], state.setup, udpPolicyRules(app).size()));

  writeCustomOverwriteGroups(config, state.setup);
  filterProxies(config, state.profile);
  applyProxyOverrides(config, state.profile);
  addAppGroups(config, app, state.subscriptionProxies);
  replaceRandomGroups(config);
  routeProxiesThroughFrontProxy(config, app.frontProxy);
  markDefaultSelected(config, state.profile.selectedMap.value("GLOBAL"));
  return config;
}

Result<CompiledConfig> buildCoreConfig(MakeRealProfileState state) {
  ValueMap config = TRY(buildCoreConfigMap(std::move(state)));
  const QByteArray yaml = toQByteArray(ToYaml(std::move(config)));
  return CompiledConfig{yaml, configDigest(yaml)};
}

}  // namespace kestrune::app
