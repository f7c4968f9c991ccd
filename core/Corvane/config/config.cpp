#include "core/Corvane/config/config.h"

#include <cstdlib>

#include "base/text.h"
#include "core/Corvane/component/geodata/settings.h"
#include "core/Corvane/component/iface/iface.h"
#include "core/Corvane/constant/path.h"
#include "core/Corvane/log/log.h"
#include "core/Corvane/tunnel/tunnel.h"

namespace kestrune::config {
namespace {

constexpr IpAddr kDefaultTunAddress = IpAddr::V4(198, 18, 0, 1);
constexpr int kTunPrefixBits = 30;

// The dashboard's folder is served without a login, and an upgrade empties it.
Status CheckDashboardFolder(const Controller& controller) {
  const std::string& name = controller.external_ui_name;
  if (!controller.external_ui.empty()) {
    if (!Paths().IsSafePath(controller.external_ui)) {
      return Fail(Paths().ErrNotSafePath(controller.external_ui));
    }
    const auto folder = std::filesystem::path(Paths().Resolve(controller.external_ui));
    const auto home = std::filesystem::path(Paths().HomeDir());
    const auto way_home = home.lexically_normal().lexically_relative(folder.lexically_normal());
    if (!way_home.empty() && *way_home.begin() != "..") {
      return Fail("external UI folder must not hold the home directory: {}",
                  controller.external_ui);
    }
  }
  if (!name.empty() && !IsLocalPath(name)) return Fail("external UI name is not local: {}", name);
  return {};
}

Result<listener::InboundListenerMap> ParseListeners(const std::vector<ValueMap>& mappings) {
  listener::InboundListenerMap listeners;
  for (size_t i = 0; i < mappings.size(); ++i) {
    const InboundListenerPtr one =
        TRY(listener::ParseListener(mappings[i]), fmt::format("listener {}", i));
    if (!listeners.emplace(one->Name(), one).second) {
      return Fail("listener {} is the duplicate name", one->Name());
    }
  }
  return listeners;
}

Result<std::vector<auth::AuthUser>> ParseAuthentication(const Texts& entries) {
  std::vector<auth::AuthUser> users;
  for (const std::string& entry : entries) {
    const CutText login = Cut(entry, ":");
    if (login.found) users.push_back({std::string(login.before), std::string(login.after)});
  }
  // With no user left, the ports would be open to all.
  if (users.empty() && !entries.empty()) {
    return Fail("authentication has no entry of the form user:password");
  }
  return users;
}

bool SystemHasIPv6() {
  const char* skip = std::getenv("SKIP_SYSTEM_IPV6_CHECK");
  if (skip != nullptr && ParseBool(skip).value_or(false)) return true;
  const auto interfaces = iface::Interfaces();
  if (!interfaces) return true;
  for (const iface::Interface& one : **interfaces) {
    for (const IpPrefix& prefix : one.addresses) {
      if (prefix.addr().Unmap().Is6() && prefix.addr().IsGlobalUnicast()) return true;
    }
  }
  return false;
}

}  // namespace

Result<Config> ParseRawConfig(RawConfig raw) {
  log::Infoln("Start initial configuration in progress");
  const TimePoint start = Now();
  if (!raw.global_client_fingerprint.empty()) {
    log::Errorln(
        "The `global-client-fingerprint` configuration is removed, please set "
        "`client-fingerprint` directly on the proxy instead");
  }
  TRY(CheckDashboardFolder(raw.controller));
  Config config{.general = raw.general,
                .controller = raw.controller,
                .experimental = raw.experimental,
                .iptables = raw.iptables,
                .ntp = raw.ntp,
                .profile = raw.profile,
                .tls = raw.tls,
                .tunnels = raw.tunnels};

  config.outbounds = TRY(ParseProxies(raw, tunnel::Global()));
  config.listeners = TRY(ParseListeners(raw.listeners));
  log::Infoln("Geodata Loader mode: {}", geodata::LoaderName());
  log::Infoln("Geosite Matcher implementation: {}", geodata::SiteMatcherName());
  config.rules = TRY(ParseRules(raw, config.outbounds.proxies, tunnel::Global()));
  config.hosts = TRY(ParseHosts(raw.hosts));

  listener::Tun& tun = config.general.tun;
  if (!raw.general.ipv6 || !SystemHasIPv6()) {
    raw.dns.fake_ip_range6.clear();
    tun.inet6_address.clear();
  }
  config.dns = TRY(ParseDNS(raw.dns, raw.profile.store_fake_ip, config.rules.providers));
  const IpPrefix& fake_ips = config.dns.fake_ip_range;
  tun.inet4_address = {{fake_ips.IsValid() ? fake_ips.addr() : kDefaultTunAddress, kTunPrefixBits}};

  config.users = TRY(ParseAuthentication(std::exchange(config.general.authentication, {})));
  for (const listener::TunnelConfig& forward : config.tunnels) {
    if (!forward.proxy.empty() && !config.outbounds.proxies.contains(forward.proxy)) {
      return Fail("tunnel proxy {} not found", forward.proxy);
    }
  }
  config.sniffer = TRY(ParseSniffer(raw.sniffer, config.rules.providers));

  log::Infoln("Initial configuration complete, total time: {}ms", (Now() - start) / 1ms);
  return config;
}

}  // namespace kestrune::config
