// The top-level settings of a configuration, which are also the engine's view of what it runs with.
#pragma once

#include "base/address.h"
#include "base/outside_defaults.h"
#include "base/record.h"
#include "core/Corvane/component/process/process.h"
#include "core/Corvane/constant/identity.h"
#include "core/Corvane/constant/modes.h"
#include "core/Corvane/listener/config/tuic.h"
#include "core/Corvane/listener/config/tun.h"
#include "core/Corvane/log/level.h"

namespace kestrune::config {

using Texts = std::vector<std::string>;

struct Inbound {
  int port = 0;
  int socks_port = 0;
  int redir_port = 0;
  int tproxy_port = 0;
  int mixed_port = 0;
  listener::Tun tun;
  listener::TuicServer tuic_server;
  std::string shadowsocks_config;
  std::string vmess_config;
  // "user:password" in a file; the user names alone in the running view.
  Texts authentication;
  std::vector<IpPrefix> skip_auth_prefixes;
  std::vector<IpPrefix> lan_allowed_ips = {{IpAddr::AnyV4(), 0}, {IpAddr::AnyV6(), 0}};
  std::vector<IpPrefix> lan_disallowed_ips;
  bool allow_lan = false;
  std::string bind_address = "*";
  bool inbound_tfo = false;
  bool inbound_mptcp = false;

  // Takes who may use the ports, whichever of them run: their LAN access and bind address, the LAN
  // lists and the prefixes that need no login.
  void TakeReachOf(const Inbound& other);

  static void Describe(FieldTable<Inbound>& field);
};

struct GeoXUrl {
  std::string geo_ip = outside::kGeoIpUrl;
  std::string mmdb = outside::kCountryDatabaseUrl;
  std::string asn = outside::kAsnDatabaseUrl;
  std::string geo_site = outside::kGeoSiteUrl;

  static void Describe(FieldTable<GeoXUrl>& field);
};

struct General : Inbound {
  TunnelMode mode = TunnelMode::kRule;
  bool unified_delay = false;
  log::LogLevel log_level = log::LogLevel::kInfo;
  bool ipv6 = true;
  std::string interface_name;
  int routing_mark = 0;
  GeoXUrl geox_url;
  bool geo_auto_update = false;
  int geo_update_interval = 24;  // hours
  bool geodata_mode = false;
  std::string geodata_loader = "memconservative";
  std::string geosite_matcher;
  bool tcp_concurrent = false;
  int tcp_max_read_length = 0;
  process::FindProcessMode find_process_mode = process::FindProcessMode::kStrict;
  bool sniffing = false;  // only in the running view
  std::string global_ua = fmt::format("{}/{}", kEngineName, kEngineVersion);
  bool etag_support = true;
  int keep_alive_idle = 0;      // seconds
  int keep_alive_interval = 0;  // seconds
  bool disable_keep_alive = false;

  // The table has the keys of the file.
  static void Describe(FieldTable<General>& field);
  // The running view, as the control interface shows it.
  Value MarshalJSON() const;
};

}  // namespace kestrune::config
