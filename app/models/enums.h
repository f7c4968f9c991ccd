// The closed sets of choices that are stored, sent to the core or shared between screens.
#pragma once

#include "app/models/app_enum.h"

namespace kestrune::app {

// The core's settings.
KESTRUNE_ENUM(Mode, rule, global, direct)
KESTRUNE_ENUM(LogLevel, debug, info, warning, error, silent)
KESTRUNE_ENUM(TunStack, gvisor, system, mixed)
KESTRUNE_ENUM(DnsMode, normal, fakeIp, redirHost, hosts)
KESTRUNE_ENUM_TEXTS(DnsMode, "normal", "fake-ip", "redir-host", "hosts")
KESTRUNE_ENUM(FindProcessMode, always, off)
KESTRUNE_ENUM(GeodataLoader, standard, memconservative)
KESTRUNE_ENUM(GeoResource, MMDB, ASN, GEOIP, GEOSITE)
KESTRUNE_ENUM_TEXTS(GeoResource, "mmdb", "asn", "geoip", "geosite")
KESTRUNE_ENUM(ExternalControllerStatus, close, open)
KESTRUNE_ENUM_TEXTS(ExternalControllerStatus, "", "127.0.0.1:9090")

// The app's settings.
KESTRUNE_ENUM(RestoreStrategy, compatible, override)
KESTRUNE_ENUM(ConnectivityTestMethod, tcp, icmp, connect)
KESTRUNE_ENUM(LocalProxyType, http, none)
KESTRUNE_ENUM(LocalProxyAddress, tun, loopback)
KESTRUNE_ENUM(FrontProxyType, http, socks5)
KESTRUNE_ENUM(TlsImplementation, openssl, secureTransport, network)
KESTRUNE_ENUM(LogAutoDelete, off, oneDay, threeDays, sevenDays, thirtyDays)
KESTRUNE_ENUM(TriState, defaultValue, enabled, disabled)
KESTRUNE_ENUM(RouteMode, bypassPrivate, config)
KESTRUNE_ENUM(AccessControlMode, acceptSelected, rejectSelected)
KESTRUNE_ENUM(AccessSortType, none, name, time)
KESTRUNE_ENUM(AppThemeMode, system, light, dark)
KESTRUNE_ENUM(ProxiesType, tab, list)
KESTRUNE_ENUM(ProxiesSortType, none, delay, name)
KESTRUNE_ENUM(ProxiesLayout, loose, standard, tight)
KESTRUNE_ENUM(ProxiesIconStyle, none, standard, icon)
KESTRUNE_ENUM(ProxyCardType, expand, shrink, min)
KESTRUNE_ENUM(KeyboardModifier, alt, capsLock, control, fn, meta, shift)
KESTRUNE_ENUM(HotAction, start, view, mode, proxy, tun)
KESTRUNE_ENUM(SceneMatchType, wifi, cellular, defaultScene)
KESTRUNE_ENUM(SceneNodeType, node, group)
KESTRUNE_ENUM(OnDemandRuleAction, connect, disconnect, evaluate, ignore)
KESTRUNE_ENUM(OnDemandRuleNetwork, any, wifi, cellular)

// Profiles, rules and groups.
KESTRUNE_ENUM(RuleAction, DOMAIN, DOMAIN_SUFFIX, DOMAIN_KEYWORD, DOMAIN_REGEX, GEOSITE, IP_CIDR,
              IP_CIDR6, IP_SUFFIX, IP_ASN, GEOIP, SRC_GEOIP, SRC_IP_ASN, SRC_IP_CIDR, SRC_IP_SUFFIX,
              DST_PORT, SRC_PORT, IN_PORT, IN_TYPE, IN_USER, IN_NAME, PROCESS_PATH,
              PROCESS_PATH_REGEX, PROCESS_NAME, PROCESS_NAME_REGEX, UID, NETWORK, DSCP, RULE_SET,
              AND, OR, NOT, SUB_RULE, MATCH)
KESTRUNE_ENUM(RuleScene, added, disabled, custom)
KESTRUNE_ENUM(OverwriteType, standard, script, custom)
// The names are what a running core calls these types; the texts are its configuration's keywords.
KESTRUNE_ENUM(GroupType, Selector, URLTest, Fallback, LoadBalance, Relay, Random)
KESTRUNE_ENUM_TEXTS(GroupType, "select", "url-test", "fallback", "load-balance", "relay", "random")

// The running app.
KESTRUNE_ENUM(CoreStatus, connecting, connected, disconnected)
KESTRUNE_ENUM(TunAuthorizationState, none, authorized, unauthorized)
KESTRUNE_ENUM(ConnectPolicyDecision, connect, disconnect, hold)
KESTRUNE_ENUM(Connectivity, wifi, ethernet, mobile, vpn, bluetooth, satellite, other, none)
KESTRUNE_ENUM(WifiSsidPermission, granted, denied, permanentlyDenied)
KESTRUNE_ENUM(PageLabel, dashboard, proxies, profiles, requests, tools)
KESTRUNE_ENUM(LoadingTag, batteryOptimization, proxies)
KESTRUNE_ENUM(ViewMode, mobile, laptop, desktop)
KESTRUNE_ENUM(Brightness, light, dark)

// Takes the keyword or the name, in any case.
Result<GroupType> parseGroupType(const QString& text);
// Takes the texts, and "geo-ip" and "geo-site".
Result<GeoResource> parseGeoResource(const QString& text);

}  // namespace kestrune::app
