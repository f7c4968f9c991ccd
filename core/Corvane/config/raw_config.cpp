#include "core/Corvane/config/raw_config.h"

#include "base/yaml.h"
#include "core/Corvane/component/age/age.h"
#include "core/Corvane/component/geodata/settings.h"

namespace kestrune::config {

void Cors::Describe(FieldTable<Cors>& field) {
  field("allow-origins", &Cors::allow_origins);
  field("allow-private-network", &Cors::allow_private_network);
}

void Controller::Describe(FieldTable<Controller>& field) {
  field("external-controller", &Controller::external_controller);
  field("external-controller-routing-mark", &Controller::external_controller_routing_mark);
  field("external-controller-pipe", &Controller::external_controller_pipe);
  field("external-controller-unix", &Controller::external_controller_unix);
  field("external-controller-tls", &Controller::external_controller_tls);
  field("external-controller-cors", &Controller::cors);
  field("external-ui", &Controller::external_ui);
  field("external-ui-url", &Controller::external_ui_url);
  field("external-ui-name", &Controller::external_ui_name);
  field("external-doh-server", &Controller::external_doh_server);
  field("secret", &Controller::secret, kSecret);
}

void NTP::Describe(FieldTable<NTP>& field) {
  field("enable", &NTP::enable);
  field("server", &NTP::server);
  field("port", &NTP::port);
  field("interval", &NTP::interval);
  field("dialer-proxy", &NTP::dialer_proxy);
  field("write-to-system", &NTP::write_to_system);
}

void IPTables::Describe(FieldTable<IPTables>& field) {
  field("enable", &IPTables::enable);
  field("inbound-interface", &IPTables::inbound_interface);
  field("bypass", &IPTables::bypass);
  field("dns-redirect", &IPTables::dns_redirect);
}

void Experimental::Describe(FieldTable<Experimental>& field) {
  field("fingerprints", &Experimental::fingerprints);
  field("quic-disable-gso", &Experimental::quic_disable_gso);
  field("quic-disable-ecn", &Experimental::quic_disable_ecn);
  field("dialer-ip4p-convert", &Experimental::ip4p_enable);
}

void Profile::Describe(FieldTable<Profile>& field) {
  field("store-selected", &Profile::store_selected);
  field("store-fake-ip", &Profile::store_fake_ip);
}

void TLS::Describe(FieldTable<TLS>& field) {
  field("certificate", &TLS::certificate);
  field("private-key", &TLS::private_key, kSecret);
  field("client-auth-type", &TLS::client_auth_type);
  field("client-auth-cert", &TLS::client_auth_cert);
  field("ech-key", &TLS::ech_key, kSecret);
  field("custom-certifactes", &TLS::custom_trust_cert);  // files spell it so
}

void RawSniffingConfig::Describe(FieldTable<RawSniffingConfig>& field) {
  field("ports", &RawSniffingConfig::ports);
  field("override-destination", &RawSniffingConfig::override_dest);
}

void RawSniffer::Describe(FieldTable<RawSniffer>& field) {
  field("enable", &RawSniffer::enable);
  field("override-destination", &RawSniffer::override_dest);
  field("sniffing", &RawSniffer::sniffing);
  field("force-domain", &RawSniffer::force_domain);
  field("skip-src-address", &RawSniffer::skip_src_address);
  field("skip-dst-address", &RawSniffer::skip_dst_address);
  field("skip-domain", &RawSniffer::skip_domain);
  field("port-whitelist", &RawSniffer::ports);
  field("force-dns-mapping", &RawSniffer::force_dns_mapping);
  field("parse-pure-ip", &RawSniffer::parse_pure_ip);
  field("sniff", &RawSniffer::sniff);
}

void RawFallbackFilter::Describe(FieldTable<RawFallbackFilter>& field) {
  field("geoip", &RawFallbackFilter::geoip);
  field("geoip-code", &RawFallbackFilter::geoip_code);
  field("ipcidr", &RawFallbackFilter::ipcidr);
  field("domain", &RawFallbackFilter::domain);
  field("geosite", &RawFallbackFilter::geosite);
}

void RawDNS::Describe(FieldTable<RawDNS>& field) {
  field("enable", &RawDNS::enable);
  field("prefer-h3", &RawDNS::prefer_h3);
  field("ipv6", &RawDNS::ipv6);
  field("ipv6-timeout", &RawDNS::ipv6_timeout);
  field("use-hosts", &RawDNS::use_hosts);
  field("use-system-hosts", &RawDNS::use_system_hosts);
  field("respect-rules", &RawDNS::respect_rules);
  field("nameserver", &RawDNS::nameserver);
  field("fallback", &RawDNS::fallback);
  field("fallback-filter", &RawDNS::fallback_filter);
  field("fallback-lazy-query", &RawDNS::fallback_lazy_query);
  field("listen", &RawDNS::listen);
  field("listen-routing-mark", &RawDNS::listen_routing_mark);
  field("enhanced-mode", &RawDNS::enhanced_mode);
  field("fake-ip-range", &RawDNS::fake_ip_range);
  field("fake-ip-range6", &RawDNS::fake_ip_range6);
  field("fake-ip-filter", &RawDNS::fake_ip_filter);
  field("fake-ip-filter-mode", &RawDNS::fake_ip_filter_mode);
  field("fake-ip-ttl", &RawDNS::fake_ip_ttl);
  field("default-nameserver", &RawDNS::default_nameserver);
  field("cache-algorithm", &RawDNS::cache_algorithm);
  field("cache-max-size", &RawDNS::cache_max_size);
  field("nameserver-policy", &RawDNS::nameserver_policy);
  field("proxy-server-nameserver", &RawDNS::proxy_server_nameserver);
  field("proxy-server-nameserver-policy", &RawDNS::proxy_server_nameserver_policy);
  field("direct-nameserver", &RawDNS::direct_nameserver);
  field("direct-nameserver-follow-policy", &RawDNS::direct_nameserver_follow_policy);
}

void RawDrovakForAndroid::Describe(FieldTable<RawDrovakForAndroid>& field) {
  field("append-system-dns", &RawDrovakForAndroid::append_system_dns);
  field("ui-subtitle-pattern", &RawDrovakForAndroid::ui_subtitle_pattern);
}

void RawConfig::Describe(FieldTable<RawConfig>& field) {
  field.Embed(&RawConfig::general);
  field.Embed(&RawConfig::controller);
  field("tunnels", &RawConfig::tunnels);
  field("global-client-fingerprint", &RawConfig::global_client_fingerprint);
  field("proxy-providers", &RawConfig::proxy_providers, kSecret);
  field("rule-providers", &RawConfig::rule_providers);
  field("proxies", &RawConfig::proxies, kSecret);
  field("proxy-groups", &RawConfig::proxy_groups);
  field("rules", &RawConfig::rules);
  field("sub-rules", &RawConfig::sub_rules);
  field("listeners", &RawConfig::listeners, kSecret);
  field("hosts", &RawConfig::hosts);
  field("dns", &RawConfig::dns);
  field("ntp", &RawConfig::ntp);
  field("iptables", &RawConfig::iptables);
  field("experimental", &RawConfig::experimental);
  field("profile", &RawConfig::profile);
  field("sniffer", &RawConfig::sniffer);
  field("tls", &RawConfig::tls);
  field("drovak-for-android", &RawConfig::drovak_for_android);
}

Value RawConfig::MarshalJSON() const {
  Value view = Encode(*this);
  view.Set("rule", std::move(view.Slot("rules")));
  view.Erase("rules");
  view.Slot("tun").Erase("inet4-address");  // not a key of the file: the parse derives it
  return view;
}

RawConfig DefaultRawConfig() {
  RawConfig raw;
  raw.general.geodata_mode = geodata::GeodataMode();

  listener::Tun& tun = raw.general.tun;
  tun.dns_hijack = {"0.0.0.0:53"};
  tun.auto_route = true;
  tun.auto_detect_interface = true;
  tun.inet6_address = {*IpPrefix::Parse("fdfe:dcba:9876::1/126")};
  tun.recvmsgx = true;

  listener::TuicServer& tuic = raw.general.tuic_server;
  tuic.max_idle_time = 15000;
  tuic.authentication_timeout = 1000;
  tuic.alpn = {"h3"};
  tuic.max_udp_relay_packet_size = 1500;
  return raw;
}

Result<RawConfig> UnmarshalRawConfig(std::string_view text) {
  const std::string plain = TRY(age::DecryptBytes(text, {}), "decrypt config error");
  const Value document = TRY(ParseYaml(plain));
  RawConfig raw = DefaultRawConfig();
  TRY(Decode(document, raw, kYamlDecoder));
  return raw;
}

}  // namespace kestrune::config
