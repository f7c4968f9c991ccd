#include "app/config_compile/settings_overlay.h"

#include <QHostAddress>
#include <QNetworkInterface>
#include <algorithm>

#include "app/state/qt_text.h"
#include "base/text.h"

namespace kestrune::app {
namespace {

// The most ranges that the engine takes in one port rule.
constexpr size_t kRangesPerRule = 28;

void setIfGiven(ValueMap& map, std::string_view key, const QString& text) {
  if (!text.isEmpty()) map.Set(key, text.toStdString());
}

// Adds a proxy in place of any of its name, and makes it a member of every group.
void addToProxiesAndGroups(ValueMap& config, ValueMap proxy) {
  const Value name = proxy["name"];
  ValueList& proxies = config.Slot("proxies").MutableList();
  std::erase_if(proxies, [&name](const Value& other) { return other["name"] == name; });
  proxies.emplace_back(std::move(proxy));
  for (Value& group : itemsOf(config, "proxy-groups")) {
    if (!group.IsMap()) continue;
    ValueList& members = group.Slot("proxies").MutableList();
    if (std::ranges::find(members, name) == members.end()) members.push_back(name);
  }
}

ValueMap frontProxyEntry(const FrontProxyProps& front) {
  ValueMap proxy{{"name", kFrontProxyName},
                 {"type", enumText(front.type).toStdString()},
                 {"server", front.address.trimmed().toStdString()},
                 {"port", front.port.toInt()}};
  setIfGiven(proxy, "username", front.username);
  setIfGiven(proxy, "password", front.password);
  return proxy;
}

ValueMap tailnetProxyEntry(const AppSettingProps& settings) {
  ValueMap proxy{{"name", kTailnetProxyName}, {"type", "tailscale"}};
  setIfGiven(proxy, "auth-key", settings.tailscaleAuthKey.trimmed());
  setIfGiven(proxy, "control-url", settings.tailscaleControlUrl.trimmed());
  setIfGiven(proxy, "exit-node", settings.tailscaleExitNode.trimmed());
  if (settings.tailscaleAlwaysDerp) proxy.Set("derp-only", true);
  return proxy;
}

}  // namespace

bool isFrontProxyUsable(const FrontProxyProps& front) {
  return front.enabled && !front.address.trimmed().isEmpty() && front.port.toInt() > 0;
}

bool isOwnLocalProxy(const FrontProxyProps& front, const PatchDrovakConfig& ownPorts) {
  const int port = front.port.trimmed().toInt();
  if (port <= 0 || !QList{ownPorts.mixedPort, ownPorts.port, ownPorts.socksPort}.contains(port))
    return false;
  const QString host = front.address.trimmed();
  const QHostAddress address(host);
  const QList<QHostAddress> any = {QHostAddress::AnyIPv4, QHostAddress::AnyIPv6};
  return host.compare(u"localhost", Qt::CaseInsensitive) == 0 || address.isLoopback() ||
         any.contains(address) || QNetworkInterface::allAddresses().contains(address);
}

QString coreBindAddress(const AppSettingProps& settings, bool allowLan) {
  if (allowLan) return "*";
  return settings.localProxyAddress == LocalProxyAddress::loopback ? "127.0.0.1" : "198.18.0.3";
}

std::string clientFingerprintOf(const QString& fingerprint) {
  if (fingerprint == u"Safari16_0") return "safari16";
  if (fingerprint == u"Chrome120") return "chrome120";
  if (fingerprint == u"Firefox120") return "firefox120";
  if (fingerprint.startsWith(u"Chrome")) return "chrome";
  if (fingerprint.startsWith(u"Firefox")) return "firefox";
  return "safari";
}

Texts parsePortList(const QString& text) {
  const std::string list = text.toStdString();
  std::vector<std::pair<int, int>> ranges;
  for (const std::string_view item : Fields(list, ",; \t\r\n")) {
    const CutText bounds = Cut(item, "-");
    const int first = ParseInt(bounds.before).value_or(0);
    const int second = bounds.found ? ParseInt(bounds.after).value_or(0) : first;
    const auto [low, high] = std::minmax(first, second);
    if (low >= 1 && high <= 65535) ranges.emplace_back(low, high);
  }
  std::ranges::sort(ranges);
  Texts merged;
  for (size_t i = 0; i < ranges.size();) {
    auto [low, high] = ranges[i];
    while (++i < ranges.size() && ranges[i].first <= high + 1)
      high = std::max(high, ranges[i].second);
    merged.push_back(low == high ? std::to_string(low) : fmt::format("{}-{}", low, high));
  }
  return merged;
}

Texts udpPolicyRules(const AppSettingProps& settings) {
  Texts rules;
  const Texts ports = parsePortList(settings.udpAllowedPorts);
  if (!ports.empty()) {
    std::string conditions = "(NETWORK,UDP)";
    for (size_t i = 0; i < ports.size(); i += kRangesPerRule) {
      const auto some = std::span(ports).subspan(i, std::min(kRangesPerRule, ports.size() - i));
      conditions += fmt::format(",(NOT,((DST-PORT,{})))", Join(some, "/"));
    }
    rules.push_back(fmt::format("AND,({}),REJECT", conditions));
  }
  if (settings.udpDisableStun) {
    rules.insert(rules.end(), {"DST-PORT,3478,REJECT", "DST-PORT,19302,REJECT"});
  }
  // A list that names no port that can be read, "0" among them, allows none.
  const bool noPortAllowed = ports.empty() && !settings.udpAllowedPorts.trimmed().isEmpty();
  if (!settings.udpForwarding || noPortAllowed) {
    rules.emplace_back("NETWORK,UDP,REJECT");
  }
  return rules;
}

Status applyAppSettingsToConfig(ValueMap& config, const AppSettingProps& settings, bool allowLan) {
  config.Set("udp-timeout", settings.udpTimeout);
  // The engine takes the idle time of a UDP flow from its TUN section alone.
  config.Slot("tun").Set("udp-timeout", settings.udpTimeout);
  config.Set("tcp-max-read-length", settings.tcpMaxReadLength);
  config.Set("bind-address", coreBindAddress(settings, allowLan).toStdString());
  if (settings.tlsImplementation == TlsImplementation::openssl) {
    config.Set("global-client-fingerprint", clientFingerprintOf(settings.tcpFingerprint));
  } else {
    config.Erase("global-client-fingerprint");
  }
  if (settings.proxyShareHttpsDecrypt) {
    config.Slot("sniffer").Set("enable", true);
    config.Slot("sniffer").Set("override-destination", true);
  }
  if (settings.proxyShareAuth) {
    if (settings.proxySharePassword.isEmpty()) return Fail("proxy sharing has no password");
    config.Set("authentication",
               ValueList{fmt::format("{}:{}", kShareUserName, settings.proxySharePassword)});
    config.Set("skip-auth-prefixes", ValueList{"127.0.0.0/8", "::1/128"});
  }
  if (!settings.udpForwarding) {
    for (Value& proxy : itemsOf(config, "proxies")) {
      if (proxy.IsMap()) proxy.Set("udp", false);
    }
  }
  if (const Texts guards = udpPolicyRules(settings); !guards.empty()) {
    ValueList& rules = config.Slot("rules").MutableList();
    rules.insert(rules.begin(), guards.begin(), guards.end());
  }
  if (isFrontProxyUsable(settings.frontProxy)) {
    addToProxiesAndGroups(config, frontProxyEntry(settings.frontProxy));
  }
  if (settings.tailscaleEnabled) addToProxiesAndGroups(config, tailnetProxyEntry(settings));
  return {};
}

void routeProxiesThroughFrontProxy(ValueMap& config, const FrontProxyProps& front) {
  if (!isFrontProxyUsable(front)) return;
  for (Value& proxy : itemsOf(config, "proxies")) {
    const std::string name = proxy["name"].ToString();
    const bool isTailnet = name == kTailnetProxyName && proxy["type"].AsString() == "tailscale";
    if (proxy.IsMap() && name != kFrontProxyName && !isTailnet) {
      proxy.Set("dialer-proxy", kFrontProxyName);
    }
  }
  if (!config["proxy-providers"].IsMap()) return;
  for (auto& [name, provider] : config.Slot("proxy-providers").MutableMap()) {
    if (provider.IsMap()) provider.Slot("override").Set("dialer-proxy", kFrontProxyName);
  }
}

}  // namespace kestrune::app
