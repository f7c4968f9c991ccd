/*
 * Ties the keys of the configuration file to the members of the settings structs and produces the
 * JSON view of the running settings. The Describe tables are the single list of keys, and
 * MarshalJSON starts from what they encode, then replaces or adds what the view shows differently.
 * A setting added to a table therefore turns up in the view as well.
 */
#include "core/Corvane/config/general.h"

namespace kestrune::config {

// Several keys differ from their member's name, "ss-config" for `shadowsocks_config` among them,
// so renaming a member must leave its key alone. The entries marked kSecret are the two server
// configs and the logins.
void Inbound::Describe(FieldTable<Inbound>& field) {
  field("port", &Inbound::port);
  field("socks-port", &Inbound::socks_port);
  field("redir-port", &Inbound::redir_port);
  field("tproxy-port", &Inbound::tproxy_port);
  field("mixed-port", &Inbound::mixed_port);
  field("tun", &Inbound::tun);
  field("tuic-server", &Inbound::tuic_server);
  field("ss-config", &Inbound::shadowsocks_config, kSecret);
  field("vmess-config", &Inbound::vmess_config, kSecret);
  field("authentication", &Inbound::authentication, kSecret);
  field("skip-auth-prefixes", &Inbound::skip_auth_prefixes);
  field("lan-allowed-ips", &Inbound::lan_allowed_ips);
  field("lan-disallowed-ips", &Inbound::lan_disallowed_ips);
  field("allow-lan", &Inbound::allow_lan);
  field("bind-address", &Inbound::bind_address);
  field("inbound-tfo", &Inbound::inbound_tfo);
  field("inbound-mptcp", &Inbound::inbound_mptcp);
}

// Leaves the ports, the listener settings and `authentication` as they are. A new member that
// limits who may connect has to be copied here too.
void Inbound::TakeReachOf(const Inbound& other) {
  allow_lan = other.allow_lan;
  bind_address = other.bind_address;
  skip_auth_prefixes = other.skip_auth_prefixes;
  lan_allowed_ips = other.lan_allowed_ips;
  lan_disallowed_ips = other.lan_disallowed_ips;
}

// These are the file's spellings; MarshalJSON writes two of them differently.
void GeoXUrl::Describe(FieldTable<GeoXUrl>& field) {
  field("geoip", &GeoXUrl::geo_ip);
  field("mmdb", &GeoXUrl::mmdb);
  field("asn", &GeoXUrl::asn);
  field("geosite", &GeoXUrl::geo_site);
}

void General::Describe(FieldTable<General>& field) {
  // Puts the listener keys in the same table, so that "port" stands beside "mode" at the top level
  // and not in a section of its own.
  field.Base<Inbound>();
  field("mode", &General::mode);
  field("unified-delay", &General::unified_delay);
  field("log-level", &General::log_level);
  field("ipv6", &General::ipv6);
  field("interface-name", &General::interface_name);
  field("routing-mark", &General::routing_mark);
  field("geox-url", &General::geox_url);
  field("geo-auto-update", &General::geo_auto_update);
  field("geo-update-interval", &General::geo_update_interval);
  field("geodata-mode", &General::geodata_mode);
  field("geodata-loader", &General::geodata_loader);
  field("geosite-matcher", &General::geosite_matcher);
  field("tcp-concurrent", &General::tcp_concurrent);
  field("tcp-max-read-length", &General::tcp_max_read_length);
  field("find-process-mode", &General::find_process_mode);
  field("global-ua", &General::global_ua);
  field("etag-support", &General::etag_support);
  field("keep-alive-idle", &General::keep_alive_idle);
  field("keep-alive-interval", &General::keep_alive_interval);
  field("disable-keep-alive", &General::disable_keep_alive);
}

Value General::MarshalJSON() const {
  Value view = Encode(*this);
  // The view has "geo-ip" and "geo-site" where the table has "geoip" and "geosite", so the whole
  // mapping is set again. A member added to GeoXUrl must be added here by hand.
  view.Set("geox-url", ValueMap{{"geo-ip", geox_url.geo_ip},
                                {"mmdb", geox_url.mmdb},
                                {"asn", geox_url.asn},
                                {"geo-site", geox_url.geo_site}});
  // It has no entry in the table, so it is not a key of the file.
  view.Set("sniffing", sniffing);
  return view;
}

}  // namespace kestrune::config
