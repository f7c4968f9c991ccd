// The options with which Trojan, VLESS and VMess proxies choose what carries them.
#pragma once

#include "core/Corvane/adapter/outbound/base.h"
#include "core/Corvane/adapter/outbound/tls_options.h"
#include "core/Corvane/transport/carrier/websocket.h"
#include "core/Corvane/transport/mkcp/config.h"
#include "core/Corvane/transport/xhttp/config.h"

namespace kestrune::outbound {

struct HTTPOptions {
  std::string method;
  std::vector<std::string> path;
  std::map<std::string, std::vector<std::string>> headers;

  static void Describe(FieldTable<HTTPOptions>& field);
};

struct HTTP2Options {
  std::vector<std::string> host;
  std::string path;

  static void Describe(FieldTable<HTTP2Options>& field);
};

struct GrpcOptions {
  std::string service_name;
  std::string user_agent;
  int ping_interval = 0;  // seconds
  int max_connections = 0;
  int min_streams = 0;
  int max_streams = 0;

  static void Describe(FieldTable<GrpcOptions>& field);
};

// Under `xhttp-opts`.
// Under `reuse-settings`.
struct XHTTPReuseOptions : xhttp::ReuseConfig {
  int64_t h_keep_alive_period = 0;  // seconds
  static void Describe(FieldTable<XHTTPReuseOptions>& field);
};

struct CarrierOption;

// Under `download-settings`: the downloads go over connections of their own, perhaps to another
// server. A key that is absent, or null, takes the proxy's value of the same name.
struct XHTTPDownloadOptions {
  std::optional<std::string> path;
  std::optional<std::string> host;
  std::optional<std::map<std::string, std::string>> headers;
  std::optional<XHTTPReuseOptions> reuse_settings;
  std::optional<std::string> server;
  std::optional<uint16_t> port;
  std::optional<bool> tls;
  std::optional<std::vector<std::string>> alpn;
  std::optional<ECHOptions> ech_opts;
  std::optional<ShadowTLSOptions> shadow_tls_opts;
  std::optional<RestlsOptions> restls_opts;
  std::optional<JLSOptions> jls_opts;
  std::optional<RealityOptions> reality_opts;
  std::optional<bool> skip_cert_verify;
  std::optional<std::string> name_cert_verify;
  std::optional<std::string> fingerprint;
  std::optional<std::string> certificate;
  std::optional<std::string> private_key;
  std::optional<std::string> servername;
  std::optional<std::string> client_fingerprint;

  // The proxy's options, with these in their place.
  CarrierOption Over(const CarrierOption& proxy) const;
  static void Describe(FieldTable<XHTTPDownloadOptions>& field);
};

struct XHTTPOptions : xhttp::Config {
  ValueMap rest;
  std::optional<XHTTPReuseOptions> reuse_settings;
  std::optional<XHTTPDownloadOptions> download_settings;
  static void Describe(FieldTable<XHTTPOptions>& field);
};

struct WSOptions {
  std::string path;
  std::map<std::string, std::string> headers;
  int64_t max_early_data = 0;
  std::string early_data_header_name;
  bool v2ray_http_upgrade = false;
  bool v2ray_http_upgrade_fast_open = false;

  carrier::WebsocketConfig ToConfig(std::string host) const;
  static void Describe(FieldTable<WSOptions>& field);
};

// The keys that all three have.
struct CarrierOption : ServerOption {
  std::string network;
  std::vector<std::string> alpn;
  CertificateOptions certificates;
  std::string client_fingerprint;
  ECHOptions ech_opts;
  ShadowTLSOptions shadow_tls_opts;
  RestlsOptions restls_opts;
  JLSOptions jls_opts;
  RealityOptions reality_opts;
  GrpcOptions grpc_opts;
  WSOptions ws_opts;
  XHTTPOptions xhttp_opts;

  // These are keys only of V2rayOption. Trojan fills them in by itself.
  bool tls = false;
  std::string servername;
  HTTPOptions http_opts;
  HTTP2Options h2_opts;

  static void Describe(FieldTable<CarrierOption>& field);
};

// The keys that VLESS and VMess share.
struct V2rayOption : CarrierOption {
  std::string uuid;
  bool packet_addr = false;
  bool xudp = false;
  std::string packet_encoding;

  bool NamesPacketAddr() const {
    return packet_encoding == "packetaddr" || packet_encoding == "packet";
  }
  static void Describe(FieldTable<V2rayOption>& field);
};

}  // namespace kestrune::outbound
