// The part of the core's configuration that the app decides. The keys are the core's own, so the
// encoded record can be laid over a profile as it is.
#pragma once

#include "app/models/enums.h"
#include "app/models/qt_codecs.h"
#include "base/outside_defaults.h"
#include "platform/tun.h"

namespace kestrune::app {

// Holds the core's settings as plain values with their defaults. The records nest:
// `PatchDrovakConfig` contains `Tun` and `Dns`, and `Dns` contains `FallbackFilter`, so a default
// patch is complete without further calls. They compare member by member, and each `Describe` maps
// members to keys; a new member joins the comparison by itself but needs its own line there.
inline constexpr int kDefaultMixedPort = 7890;

using GeoUrls = QMap<GeoResource, QString>;
GeoUrls defaultGeoUrls();

struct Tun {
  // The user's switch. `buildTunSection` sets its own copy to true, and `buildUpdateParams` puts
  // this value back.
  bool enable = false;
  QString device = platform::kTunAdapterName;
  bool autoRoute = false;
  bool autoDetectInterface = true;
  bool strictRoute = false;
  TunStack stack = TunStack::mixed;
  QStringList dnsHijack = {"any:53"};
  // `buildTunSection` does not take over these lists but works them out from the settings.
  QStringList routeAddress;
  QStringList routeExcludeAddress;
  QStringList excludeInterface;

  bool operator==(const Tun&) const = default;
  static void Describe(FieldTable<Tun>& field);
};

struct FallbackFilter {
  bool geoip = true;
  QString geoipCode = "CN";
  QStringList geosite;
  QStringList ipcidr = {"240.0.0.0/4"};
  QStringList domain = {"+.www.example.com", "+.mail.example.com", "+.video.example.com"};

  bool operator==(const FallbackFilter&) const = default;
  static void Describe(FieldTable<FallbackFilter>& field);
};

struct Dns {
  bool enable = true;
  // Port 1053 on whichever IPv4 addresses the machine has.
  QString listen = "0.0.0.0:1053";
  bool preferH3 = false;
  bool useHosts = true;
  bool useSystemHosts = true;
  bool respectRules = false;
  bool ipv6 = false;
  QStringList defaultNameserver = {outside::kPlainResolvers[3]};
  DnsMode enhancedMode = DnsMode::fakeIp;
  QString fakeIpRange = "198.18.0.1/16";
  QStringList fakeIpFilter = {"*.lan", "login.example.com"};
  TextPairs nameserverPolicy = {{"www.example.com", outside::kPlainResolvers[2]},
                                {"+.internal.example.com", "10.0.0.1"},
                                {"geosite:cn", outside::kHttpsResolvers[0]}};
  QStringList nameserver = {outside::kHttpsResolvers[0], outside::kHttpsResolvers[1]};
  QStringList fallback = {outside::kTlsResolvers[0], outside::kTlsResolvers[1]};
  QStringList proxyServerNameserver = {outside::kHttpsResolvers[0]};
  FallbackFilter fallbackFilter;

  bool operator==(const Dns&) const = default;
  static void Describe(FieldTable<Dns>& field);
};

struct PatchDrovakConfig {
  // In compatibility mode `withLocalProxyPorts` moves this to the HTTP port and leaves 0 here.
  int mixedPort = kDefaultMixedPort;
  // For this and the ports below, 0 means no listener.
  int socksPort = 0;
  int port = 0;
  int redirPort = 0;
  int tproxyPort = 0;
  Mode mode = Mode::rule;
  bool allowLan = false;
  LogLevel logLevel = LogLevel::error;
  bool ipv6 = false;
  FindProcessMode findProcessMode = FindProcessMode::always;
  int keepAliveInterval = 30;
  bool unifiedDelay = true;
  bool tcpConcurrent = true;
  Tun tun;
  Dns dns;
  // Replaced as a whole when decoded, never merged with the defaults.
  GeoUrls geoXUrl = defaultGeoUrls();
  GeodataLoader geodataLoader = GeodataLoader::memconservative;
  std::optional<QString> globalUa;
  ExternalControllerStatus externalController = ExternalControllerStatus::close;
  QMap<QString, QString> hosts;
  bool geoAutoUpdate = false;
  // A whole number of days once `withGeoSettings` has set it.
  int geoUpdateInterval = 24;  // hours

  bool operator==(const PatchDrovakConfig&) const = default;
  static void Describe(FieldTable<PatchDrovakConfig>& field);
};

}  // namespace kestrune::app
