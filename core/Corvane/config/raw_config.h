// The configuration file as it is written: every key with its default. Nothing here is checked
// beyond the form of its value; config.h turns it into what the engine runs.
#pragma once

#include "base/build_settings.h"
#include "core/Corvane/config/general.h"
#include "core/Corvane/listener/config/tunnel.h"

namespace kestrune::config {

// A mapping in the order of the file.
template <typename T>
using Named = std::vector<std::pair<std::string, T>>;

struct Cors {
  Texts allow_origins = {"*"};
  bool allow_private_network = true;

  static void Describe(FieldTable<Cors>& field);
};

struct Controller {
  std::string external_controller;
  std::string external_controller_tls;
  std::string external_controller_unix;
  std::string external_controller_pipe;
  int external_controller_routing_mark = 0;
  std::string external_ui;
  std::string external_ui_url{build::kDashboardUrl};
  std::string external_ui_name;
  std::string external_doh_server;
  std::string secret;
  Cors cors;

  static void Describe(FieldTable<Controller>& field);
};

struct NTP {
  bool enable = false;
  std::string server = outside::kTimeServer;
  uint16_t port = 123;
  int interval = 30;  // minutes
  std::string dialer_proxy;
  bool write_to_system = false;

  static void Describe(FieldTable<NTP>& field);
};

struct IPTables {
  bool enable = false;
  std::string inbound_interface = "lo";
  Texts bypass;
  bool dns_redirect = true;

  static void Describe(FieldTable<IPTables>& field);
};

struct Experimental {
  Texts fingerprints;
  bool quic_disable_gso = false;
  bool quic_disable_ecn = true;
  bool ip4p_enable = false;

  static void Describe(FieldTable<Experimental>& field);
};

struct Profile {
  bool store_selected = true;
  bool store_fake_ip = false;

  static void Describe(FieldTable<Profile>& field);
};

struct TLS {
  std::string certificate;
  std::string private_key;
  std::string client_auth_type;
  std::string client_auth_cert;
  std::string ech_key;
  Texts custom_trust_cert;

  static void Describe(FieldTable<TLS>& field);
};

struct RawSniffingConfig {
  Texts ports;
  std::optional<bool> override_dest;

  static void Describe(FieldTable<RawSniffingConfig>& field);
};

struct RawSniffer {
  bool enable = false;
  bool override_dest = true;
  Texts sniffing;  // with `ports`, the older form of `sniff`
  Texts force_domain;
  Texts skip_src_address;
  Texts skip_dst_address;
  Texts skip_domain;
  Texts ports;
  bool force_dns_mapping = true;
  bool parse_pure_ip = true;
  Named<RawSniffingConfig> sniff;

  static void Describe(FieldTable<RawSniffer>& field);
};

struct RawFallbackFilter {
  bool geoip = true;
  std::string geoip_code = "CN";
  Texts ipcidr;
  Texts domain;
  Texts geosite;

  static void Describe(FieldTable<RawFallbackFilter>& field);
};

struct RawDNS {
  bool enable = false;
  bool prefer_h3 = false;
  bool ipv6 = false;
  unsigned ipv6_timeout = 100;  // milliseconds
  bool use_hosts = true;
  bool use_system_hosts = true;
  bool respect_rules = false;
  Texts nameserver = {outside::kHttpsResolvers[0], outside::kTlsResolvers[0]};
  Texts fallback;
  RawFallbackFilter fallback_filter;
  bool fallback_lazy_query = false;
  std::string listen;
  int listen_routing_mark = 0;
  DNSMode enhanced_mode = DNSMode::kMapping;
  std::string fake_ip_range = "198.18.0.1/16";
  std::string fake_ip_range6;
  Texts fake_ip_filter{std::begin(outside::kConnectivityProbes),
                       std::end(outside::kConnectivityProbes)};
  FilterMode fake_ip_filter_mode = FilterMode::kBlackList;
  int fake_ip_ttl = 1;
  Texts default_nameserver{std::begin(outside::kPlainResolvers),
                           std::end(outside::kPlainResolvers)};
  std::string cache_algorithm;
  int cache_max_size = 0;
  ValueMap nameserver_policy;
  Texts proxy_server_nameserver;
  ValueMap proxy_server_nameserver_policy;
  Texts direct_nameserver;
  bool direct_nameserver_follow_policy = false;

  static void Describe(FieldTable<RawDNS>& field);
};

// Kept for the files that carry it; nothing reads it.
struct RawDrovakForAndroid {
  bool append_system_dns = false;
  std::string ui_subtitle_pattern;

  static void Describe(FieldTable<RawDrovakForAndroid>& field);
};

struct RawConfig {
  General general;
  Controller controller;
  std::vector<listener::TunnelConfig> tunnels;
  std::string global_client_fingerprint;
  Named<ValueMap> proxy_providers;
  Named<ValueMap> rule_providers;
  std::vector<ValueMap> proxies;
  std::vector<ValueMap> proxy_groups;
  Texts rules;
  Named<Texts> sub_rules;
  std::vector<ValueMap> listeners;
  ValueMap hosts;
  RawDNS dns;
  NTP ntp;
  IPTables iptables;
  Experimental experimental;
  Profile profile;
  RawSniffer sniffer;
  TLS tls;
  RawDrovakForAndroid drovak_for_android;

  static void Describe(FieldTable<RawConfig>& field);
  // As the app reads it: the keys of the file, but the rules under "rule".
  Value MarshalJSON() const;
};

// Its geodata mode is the one in force, so that a file which leaves the key out changes nothing.
RawConfig DefaultRawConfig();

// The file's keys over the defaults.
Result<RawConfig> UnmarshalRawConfig(std::string_view text);

}  // namespace kestrune::config
