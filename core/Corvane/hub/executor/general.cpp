/*
 * Moves settings between the configuration's structs and the components that own them, and keeps
 * nothing itself. GetGeneral gathers the running values into one struct, and UpdateGeneral hands
 * such a struct's values out again, so a caller can read, change a few fields and write the result
 * back. The inbound functions are nested: UpdateInbound runs UpdatePorts and then turns to the TUN
 * device, UpdatePorts begins with CloseChangingInbound, and that begins with UpdateAccess. The
 * access rules are therefore in place before a port is closed or opened.
 */
#include "core/Corvane/hub/executor/general.h"

#include "core/Corvane/adapter/inbound/access.h"
#include "core/Corvane/adapter/inbound/listen.h"
#include "core/Corvane/adapter/proxy/proxy.h"
#include "core/Corvane/common/net/relay.h"
#include "core/Corvane/component/auth/auth.h"
#include "core/Corvane/component/dialer/dialer.h"
#include "core/Corvane/component/geodata/settings.h"
#include "core/Corvane/component/http/request.h"
#include "core/Corvane/component/iface/iface.h"
#include "core/Corvane/component/keepalive/keepalive.h"
#include "core/Corvane/component/resolver/resolver.h"
#include "core/Corvane/component/resource/vehicle.h"
#include "core/Corvane/component/updater/geo_updater.h"
#include "core/Corvane/listener/listener.h"
#include "core/Corvane/log/log.h"
#include "core/Corvane/tunnel/tunnel.h"

namespace kestrune::executor {

config::General GetGeneral() {
  config::General general;
  const listener::Ports ports = listener::GetPorts();
  general.port = ports.port;
  general.socks_port = ports.socks_port;
  general.redir_port = ports.redir_port;
  general.tproxy_port = ports.tproxy_port;
  general.mixed_port = ports.mixed_port;
  general.shadowsocks_config = ports.shadowsocks_config;
  general.vmess_config = ports.vmess_config;
  general.tun = listener::GetTunConf();
  general.tuic_server = listener::GetTuicConf();
  // With no authenticator in the store, the logins stay as a new General has them.
  if (const auto logins = auth::DefaultAuthStore()->Authenticator()) {
    general.authentication = logins->Users();
  }
  general.skip_auth_prefixes = inbound::SkipAuthPrefixes();
  general.lan_allowed_ips = inbound::AllowedIPs();
  general.lan_disallowed_ips = inbound::DisAllowedIPs();
  general.allow_lan = listener::AllowLan();
  general.bind_address = listener::BindAddress();
  general.inbound_tfo = inbound::Tfo();
  general.inbound_mptcp = inbound::MPTCP();

  // Fetched once, so that the mode, the process lookup and the sniffing come from one routing
  // object and not from three separate reads.
  const tunnel::RoutingPtr routing = tunnel::Global().routing();
  general.mode = routing->mode;
  general.find_process_mode = routing->find_process_mode;
  general.sniffing = routing->sniffing;
  general.unified_delay = adapter::UnifiedDelay();
  general.log_level = log::Level();
  // The resolver holds the opposite sense, so the value is inverted here and again in
  // UpdateGeneral.
  general.ipv6 = !resolver::DisableIPv6();
  general.interface_name = dialer::DefaultInterface();
  general.routing_mark = dialer::DefaultRoutingMark();
  // Filled by position, so the order has to match the struct's members: GeoIP, MMDB, ASN, GeoSite.
  general.geox_url = {geodata::GeoIpUrl(), geodata::MmdbUrl(), geodata::ASNUrl(),
                      geodata::GeoSiteUrl()};
  general.geo_auto_update = updater::GeoAutoUpdate();
  general.geo_update_interval = updater::GeoUpdateInterval();
  general.geodata_mode = geodata::GeodataMode();
  general.geodata_loader = geodata::LoaderName();
  general.geosite_matcher = geodata::SiteMatcherName();
  general.tcp_concurrent = dialer::GetTcpConcurrent();
  general.tcp_max_read_length = TCPMaxReadLength();
  general.global_ua = http::UA();
  general.etag_support = resource::ETag();
  // Dividing by 1s turns a duration into a plain count: 15s becomes 15, which UpdateGeneral makes
  // into 15 seconds again.
  general.keep_alive_idle = static_cast<int>(keepalive::KeepAliveIdle() / 1s);
  general.keep_alive_interval = static_cast<int>(keepalive::KeepAliveInterval() / 1s);
  general.disable_keep_alive = keepalive::DisableKeepAlive();
  return general;
}

// Each setting named here is written, changed or not. To alter just one, start from GetGeneral: a
// fresh General would put the others back to its defaults.
void UpdateGeneral(const config::General& general) {
  tunnel::Global().SetMode(general.mode);
  tunnel::Global().SetFindProcessMode(general.find_process_mode);
  resolver::SetDisableIPv6(!general.ipv6);
  dialer::SetTcpConcurrent(general.tcp_concurrent);
  // A negative length is stored as 0, so -1 in the configuration reads back as 0 from GetGeneral.
  SetTCPMaxReadLength(std::max(general.tcp_max_read_length, 0));
  inbound::SetTfo(general.inbound_tfo);
  inbound::SetMPTCP(general.inbound_mptcp);
  keepalive::SetKeepAliveIdle(std::chrono::seconds(general.keep_alive_idle));
  keepalive::SetKeepAliveInterval(std::chrono::seconds(general.keep_alive_interval));
  keepalive::SetDisableKeepAlive(general.disable_keep_alive);
  adapter::SetUnifiedDelay(general.unified_delay);
  dialer::SetDefaultInterface(general.interface_name);
  dialer::SetDefaultRoutingMark(general.routing_mark);
  // Comes after the new default interface is set, so that later lookups start afresh.
  iface::FlushCache();
  geodata::SetGeodataMode(general.geodata_mode);
  geodata::SetLoader(general.geodata_loader);
  geodata::SetSiteMatcher(general.geosite_matcher);
  geodata::SetGeoIpUrl(general.geox_url.geo_ip);
  geodata::SetGeoSiteUrl(general.geox_url.geo_site);
  geodata::SetMmdbUrl(general.geox_url.mmdb);
  geodata::SetASNUrl(general.geox_url.asn);
  http::SetUA(general.global_ua);
  resource::SetETag(general.etag_support);
}

void UpdateAccess(const config::Inbound& wanted) {
  listener::SetAllowLan(wanted.allow_lan);
  inbound::SetSkipAuthPrefixes(wanted.skip_auth_prefixes);
  inbound::SetAllowedIPs(wanted.lan_allowed_ips);
  inbound::SetDisAllowedIPs(wanted.lan_disallowed_ips);
  listener::SetBindAddress(wanted.bind_address);
}

void CloseChangingInbound(const config::Inbound& wanted) {
  // CloseChanging is not passed the LAN switch or the bind address, so both must be stored before
  // it runs.
  UpdateAccess(wanted);
  listener::CloseChanging({.port = wanted.port,
                           .socks_port = wanted.socks_port,
                           .redir_port = wanted.redir_port,
                           .tproxy_port = wanted.tproxy_port,
                           .mixed_port = wanted.mixed_port,
                           .tuic = wanted.tuic_server});
}

Status UpdatePorts(const config::Inbound& wanted) {
  // If HTTP gives up 7890 and the mixed port wants it, HTTP lets go of it here and ReCreateMixed
  // can then bind it.
  CloseChangingInbound(wanted);
  Tunnel& tunnel = tunnel::Global();
  // The outcomes are kept and not returned at once, so a port that fails to open does not hold
  // back those after it.
  const Status http = listener::ReCreateHTTP(wanted.port, tunnel);
  const Status socks = listener::ReCreateSocks(wanted.socks_port, tunnel);
  listener::ReCreateRedir(wanted.redir_port, tunnel);
  listener::ReCreateTProxy(wanted.tproxy_port, tunnel);
  const Status mixed = listener::ReCreateMixed(wanted.mixed_port, tunnel);
  listener::ReCreateTuic(wanted.tuic_server, tunnel);
  // If SOCKS and mixed both failed, the SOCKS failure is the one returned. The redir, TProxy and
  // TUIC calls have no part in the result.
  for (const Status* local : {&http, &socks, &mixed}) {
    if (!*local) return *local;
  }
  return {};
}

Status UpdateInbound(const config::Inbound& wanted) {
  const Status opened = UpdatePorts(wanted);
  // Runs even when a port did not open, and does not alter the status returned.
  listener::ReCreateTun(wanted.tun, tunnel::Global());
  return opened;
}

}  // namespace kestrune::executor
