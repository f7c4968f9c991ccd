#include "core/Corvane/adapter/outbound/shadowsocks_plugin.h"

#include "core/Corvane/adapter/outbound/carrier_options.h"
#include "core/Corvane/transport/simple-obfs/obfs.h"
#include "core/Corvane/transport/v2ray-plugin/plugin.h"

namespace kestrune::outbound {
namespace {

constexpr char kDefaultHost[] = "www.example.com";

struct SimpleObfsOption {
  std::string mode;
  std::string host = kDefaultHost;

  static void Describe(FieldTable<SimpleObfsOption>& field) {
    field("mode", &SimpleObfsOption::mode);
    field("host", &SimpleObfsOption::host);
  }
};

struct V2rayObfsOption : WSOptions {
  std::string mode;
  std::string host = kDefaultHost;
  bool tls = false;
  ECHOptions ech_opts;
  CertificateOptions certificates;
  bool mux = true;

  static void Describe(FieldTable<V2rayObfsOption>& field) {
    field("mode", &V2rayObfsOption::mode, kRequired);
    field("host", &V2rayObfsOption::host);
    field("path", &V2rayObfsOption::path);
    field("tls", &V2rayObfsOption::tls);
    field("ech-opts", &V2rayObfsOption::ech_opts);
    field.Embed(&V2rayObfsOption::certificates);
    field("headers", &V2rayObfsOption::headers);
    field("mux", &V2rayObfsOption::mux);
    field("v2ray-http-upgrade", &V2rayObfsOption::v2ray_http_upgrade);
    field("v2ray-http-upgrade-fast-open", &V2rayObfsOption::v2ray_http_upgrade_fast_open);
  }
};

Result<Plugin> NewSimpleObfs(const Value& options, uint16_t server_port) {
  SimpleObfsOption option;
  TRY(Decode(options, option, kObfsDecoder), "initialize obfs error");
  if (option.mode != "tls" && option.mode != "http")
    return Fail("obfs mode error: {}", option.mode);
  return [option, server_port](const Context&, StreamPtr conn) {
    return option.mode == "tls" ? obfs::NewTLSObfs(std::move(conn), option.host)
                                : obfs::NewHTTPObfs(std::move(conn), option.host, server_port);
  };
}

Result<Plugin> NewV2rayPlugin(const Value& options) {
  constexpr std::string_view kStep = "initialize v2ray-plugin error";
  V2rayObfsOption option;
  TRY(Decode(options, option, kObfsDecoder), kStep);
  if (option.mode != "websocket") return Fail("obfs mode error: {}", option.mode);
  v2ray_plugin::Option plugin{.websocket = option.ToConfig(option.host), .mux = option.mux};
  if (option.tls) {
    plugin.tls = option.certificates.ToTLSConfig({});
    plugin.tls->ech = TRY(option.ech_opts.Parse(), kStep);
  }
  return [plugin](const Context& ctx, StreamPtr conn) {
    return v2ray_plugin::NewV2rayObfs(ctx, std::move(conn), plugin);
  };
}

}  // namespace

Result<Plugin> NewPlugin(std::string_view name, const Value& options, uint16_t server_port) {
  if (name == "obfs") return NewSimpleObfs(options, server_port);
  if (name == "v2ray-plugin") return NewV2rayPlugin(options);
  for (const std::string_view missing : {"gost-plugin", "shadow-tls", "restls", "jls"}) {
    if (name == missing) return Fail("plugin {} is not supported", name);
  }
  return Plugin();
}

}  // namespace kestrune::outbound
