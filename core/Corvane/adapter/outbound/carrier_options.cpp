#include "core/Corvane/adapter/outbound/carrier_options.h"

namespace kestrune::outbound {

void HTTPOptions::Describe(FieldTable<HTTPOptions>& field) {
  field("method", &HTTPOptions::method);
  field("path", &HTTPOptions::path);
  field("headers", &HTTPOptions::headers);
}

void HTTP2Options::Describe(FieldTable<HTTP2Options>& field) {
  field("host", &HTTP2Options::host);
  field("path", &HTTP2Options::path);
}

void GrpcOptions::Describe(FieldTable<GrpcOptions>& field) {
  field("grpc-service-name", &GrpcOptions::service_name);
  field("grpc-user-agent", &GrpcOptions::user_agent);
  field("ping-interval", &GrpcOptions::ping_interval);
  field("max-connections", &GrpcOptions::max_connections);
  field("min-streams", &GrpcOptions::min_streams);
  field("max-streams", &GrpcOptions::max_streams);
}

void XHTTPReuseOptions::Describe(FieldTable<XHTTPReuseOptions>& field) {
  using C = xhttp::ReuseConfig;
  field("max-concurrency", &C::max_concurrency);
  field("max-connections", &C::max_connections);
  field("c-max-reuse-times", &C::c_max_reuse_times);
  field("h-max-request-times", &C::h_max_request_times);
  field("h-max-reusable-secs", &C::h_max_reusable_secs);
  field("h-keep-alive-period", &XHTTPReuseOptions::h_keep_alive_period);
}

void XHTTPOptions::Describe(FieldTable<XHTTPOptions>& field) {
  using C = xhttp::Config;
  field.Remain(&XHTTPOptions::rest);
  field("host", &C::host);
  field("path", &C::path);
  field("mode", &C::mode);
  field("headers", &C::headers);
  field("no-grpc-header", &C::no_grpc_header);
  xhttp::DescribeRequestLayout(field);
  field("session-table", &C::session_table);
  field("session-length", &C::session_length);
  field("sc-max-each-post-bytes", &C::sc_max_each_post_bytes);
  field("sc-min-posts-interval-ms", &C::sc_min_posts_interval_ms);
  field("reuse-settings", &XHTTPOptions::reuse_settings);
  field("download-settings", &XHTTPOptions::download_settings);
}

void XHTTPDownloadOptions::Describe(FieldTable<XHTTPDownloadOptions>& field) {
  using D = XHTTPDownloadOptions;
  field("path", &D::path);
  field("host", &D::host);
  field("headers", &D::headers);
  field("reuse-settings", &D::reuse_settings);
  field("server", &D::server);
  field("port", &D::port);
  field("tls", &D::tls);
  field("alpn", &D::alpn);
  field("ech-opts", &D::ech_opts);
  field("shadow-tls-opts", &D::shadow_tls_opts);
  field("restls-opts", &D::restls_opts);
  field("jls-opts", &D::jls_opts);
  field("reality-opts", &D::reality_opts);
  field("skip-cert-verify", &D::skip_cert_verify);
  field("name-cert-verify", &D::name_cert_verify);
  field("fingerprint", &D::fingerprint);
  field("certificate", &D::certificate);
  field("private-key", &D::private_key, kSecret);
  field("servername", &D::servername);
  field("client-fingerprint", &D::client_fingerprint);
}

CarrierOption XHTTPDownloadOptions::Over(const CarrierOption& proxy) const {
  CarrierOption option = proxy;
  const auto take = [](auto& to, const auto& from) {
    if (from) to = *from;
  };
  take(option.server, server);
  take(option.port, port);
  take(option.tls, tls);
  take(option.alpn, alpn);
  take(option.ech_opts, ech_opts);
  take(option.shadow_tls_opts, shadow_tls_opts);
  take(option.restls_opts, restls_opts);
  take(option.jls_opts, jls_opts);
  take(option.reality_opts, reality_opts);
  take(option.certificates.skip_cert_verify, skip_cert_verify);
  take(option.certificates.name_cert_verify, name_cert_verify);
  take(option.certificates.fingerprint, fingerprint);
  take(option.certificates.certificate, certificate);
  take(option.certificates.private_key, private_key);
  take(option.servername, servername);
  take(option.client_fingerprint, client_fingerprint);
  return option;
}

carrier::WebsocketConfig WSOptions::ToConfig(std::string host) const {
  carrier::WebsocketConfig config{.host = std::move(host),
                                  .path = path,
                                  .max_early_data = max_early_data,
                                  .early_data_header_name = early_data_header_name,
                                  .http_upgrade = v2ray_http_upgrade,
                                  .http_upgrade_fast_open = v2ray_http_upgrade_fast_open};
  for (const auto& [name, value] : headers) config.headers.Add(name, value);
  return config;
}

void WSOptions::Describe(FieldTable<WSOptions>& field) {
  field("path", &WSOptions::path);
  field("headers", &WSOptions::headers);
  field("max-early-data", &WSOptions::max_early_data);
  field("early-data-header-name", &WSOptions::early_data_header_name);
  field("v2ray-http-upgrade", &WSOptions::v2ray_http_upgrade);
  field("v2ray-http-upgrade-fast-open", &WSOptions::v2ray_http_upgrade_fast_open);
}

void CarrierOption::Describe(FieldTable<CarrierOption>& field) {
  field.Base<ServerOption>();
  field("network", &CarrierOption::network);
  field("alpn", &CarrierOption::alpn);
  field.Embed(&CarrierOption::certificates);
  field("client-fingerprint", &CarrierOption::client_fingerprint);
  field("ech-opts", &CarrierOption::ech_opts);
  field("shadow-tls-opts", &CarrierOption::shadow_tls_opts);
  field("restls-opts", &CarrierOption::restls_opts);
  field("jls-opts", &CarrierOption::jls_opts);
  field("reality-opts", &CarrierOption::reality_opts);
  field("grpc-opts", &CarrierOption::grpc_opts);
  field("ws-opts", &CarrierOption::ws_opts);
  field("xhttp-opts", &CarrierOption::xhttp_opts);
}

void V2rayOption::Describe(FieldTable<V2rayOption>& field) {
  field.Base<CarrierOption>();
  field("uuid", &V2rayOption::uuid, kRequired | kSecret);
  field("tls", &V2rayOption::tls);
  field("servername", &V2rayOption::servername);
  field("http-opts", &V2rayOption::http_opts);
  field("h2-opts", &V2rayOption::h2_opts);
  field("packet-addr", &V2rayOption::packet_addr);
  field("xudp", &V2rayOption::xudp);
  field("packet-encoding", &V2rayOption::packet_encoding);
}

}  // namespace kestrune::outbound
