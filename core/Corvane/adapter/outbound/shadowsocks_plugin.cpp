/*
 * Turns a plugin name and its untyped options into a function that wraps a fresh connection to the
 * server in a disguise. Each plugin has an option struct, whose Describe ties configuration keys
 * to fields, and a builder that decodes into it, checks it and prepares the transport's settings.
 * The builder runs once per proxy, while the function it returns runs for each connection. That
 * function holds its own copy of the settings, so nothing in it refers back to the builder's
 * locals.
 */
#include "core/Corvane/adapter/outbound/shadowsocks_plugin.h"

#include "core/Corvane/adapter/outbound/carrier_options.h"
#include "core/Corvane/transport/gost/websocket.h"
#include "core/Corvane/transport/jls/client.h"
#include "core/Corvane/transport/restls/restls.h"
#include "core/Corvane/transport/shadowtls/client.h"
#include "core/Corvane/transport/shadowtls/record.h"
#include "core/Corvane/transport/simple-obfs/obfs.h"
#include "core/Corvane/transport/v2ray-plugin/plugin.h"

namespace kestrune::outbound {
namespace {

// Stands in where `host` is left out for obfs, v2ray-plugin and gost-plugin. The other three
// plugins require a host and have no use for this.
constexpr char kDefaultHost[] = "www.example.com";

struct SimpleObfsOption {
  std::string mode;
  std::string host = kDefaultHost;

  static void Describe(FieldTable<SimpleObfsOption>& field) {
    field("mode", &SimpleObfsOption::mode);
    field("host", &SimpleObfsOption::host);
  }
};

// Inherits the WebSocket fields, and lists below just those that the configuration may set for
// this plugin.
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
    // Reads the certificate keys at the same level as the plugin's own, not from a nested map.
    field.Embed(&V2rayObfsOption::certificates);
    field("headers", &V2rayObfsOption::headers);
    field("mux", &V2rayObfsOption::mux);
    field("v2ray-http-upgrade", &V2rayObfsOption::v2ray_http_upgrade);
    field("v2ray-http-upgrade-fast-open", &V2rayObfsOption::v2ray_http_upgrade_fast_open);
  }
};

// Has its own path and headers in place of the inherited WebSocket options, so the HTTP upgrade
// keys of v2ray-plugin are not accepted as fields here.
struct GostObfsOption {
  std::string mode;
  std::string host = kDefaultHost;
  std::string path;
  bool tls = false;
  ECHOptions ech_opts;
  CertificateOptions certificates;
  std::map<std::string, std::string> headers;
  bool mux = true;

  static void Describe(FieldTable<GostObfsOption>& field) {
    field("mode", &GostObfsOption::mode, kRequired);
    field("host", &GostObfsOption::host);
    field("path", &GostObfsOption::path);
    field("tls", &GostObfsOption::tls);
    field("ech-opts", &GostObfsOption::ech_opts);
    field.Embed(&GostObfsOption::certificates);
    field("headers", &GostObfsOption::headers);
    field("mux", &GostObfsOption::mux);
  }
};

struct ShadowTLSPluginOption {
  std::string password;
  std::string host;
  CertificateOptions certificates;
  // Used when the key is missing; the builder checks the value, given or not, before it goes any
  // further.
  int version = 2;
  std::optional<std::vector<std::string>> alpn;

  static void Describe(FieldTable<ShadowTLSPluginOption>& field) {
    field("password", &ShadowTLSPluginOption::password, kSecret);
    field("host", &ShadowTLSPluginOption::host, kRequired);
    field.Embed(&ShadowTLSPluginOption::certificates);
    field("version", &ShadowTLSPluginOption::version);
    field("alpn", &ShadowTLSPluginOption::alpn);
  }
};

struct JLSPluginOption {
  std::string host;
  std::string username;
  std::string password;
  // Kept optional so that a missing list can be told from an empty one.
  std::optional<std::vector<std::string>> alpn;

  static void Describe(FieldTable<JLSPluginOption>& field) {
    field("host", &JLSPluginOption::host, kRequired);
    field("username", &JLSPluginOption::username, kRequired);
    field("password", &JLSPluginOption::password, kRequired | kSecret);
    field("alpn", &JLSPluginOption::alpn);
  }
};

// Takes the certificate checks as separate fields and has no client certificate or key, unlike the
// plugins that embed CertificateOptions.
struct RestlsPluginOption {
  std::string password;
  std::string host;
  std::string version_hint;
  std::string restls_script;
  std::string fingerprint;
  bool skip_cert_verify = false;
  std::string name_cert_verify;
  bool force_tls12 = false;

  static void Describe(FieldTable<RestlsPluginOption>& field) {
    field("password", &RestlsPluginOption::password, kRequired | kSecret);
    field("host", &RestlsPluginOption::host, kRequired);
    field("version-hint", &RestlsPluginOption::version_hint, kRequired);
    field("restls-script", &RestlsPluginOption::restls_script);
    field("fingerprint", &RestlsPluginOption::fingerprint);
    field("skip-cert-verify", &RestlsPluginOption::skip_cert_verify);
    field("name-cert-verify", &RestlsPluginOption::name_cert_verify);
    field("force-tls12", &RestlsPluginOption::force_tls12);
  }
};

Result<Plugin> NewRestlsPlugin(const Value& options, const std::string& client_fingerprint) {
  // Put on the failures below, so that a message tells which plugin's setup went wrong.
  constexpr std::string_view kStep = "initialize restls-plugin error";
  RestlsPluginOption option;
  TRY(Decode(options, option, kObfsDecoder), kStep);
  restls::Config config =
      TRY(restls::NewRestlsConfig(option.host, option.password, option.version_hint,
                                  option.restls_script, client_fingerprint),
          kStep);
  // Must follow NewRestlsConfig, which has taken the version hint: the forced version replaces
  // what the hint chose.
  if (option.force_tls12) config.options.version = restls::VersionHint::kTls12;
  config.options.tls.insecure_skip_verify = option.skip_cert_verify;
  // A fingerprint and the name to verify are set together in one call that can fail. Without a
  // fingerprint only the name is set, and that cannot fail.
  if (!option.fingerprint.empty()) {
    TRY(restls::SetFingerprint(config, option.fingerprint, option.name_cert_verify), kStep);
  } else {
    restls::SetNameCertVerify(config, option.name_cert_verify);
  }
  return Plugin{[config](const Context& ctx, StreamPtr conn) {
                  return restls::NewRestls(ctx, std::move(conn), config);
                },
                true};
}

Result<Plugin> NewShadowTLSPlugin(const Value& options, const std::string& client_fingerprint) {
  constexpr std::string_view kStep = "initialize shadow-tls-plugin error";
  ShadowTLSPluginOption option;
  TRY(Decode(options, option, kObfsDecoder), kStep);
  // Refuses a bad version while the proxy is being built, before any connection is tried.
  TRY(shadowtls::CheckVersion(option.version), kStep);
  const CertificateOptions& certificates = option.certificates;
  // Copies every value out of `option`, which ends with this function, while the returned function
  // keeps the copy. A missing ALPN list becomes h2 and http/1.1, but one given empty stays empty.
  const shadowtls::ShadowTLSOption shadow{
      .password = option.password,
      .host = option.host,
      .fingerprint = certificates.fingerprint,
      .certificate = certificates.certificate,
      .private_key = certificates.private_key,
      .client_fingerprint = client_fingerprint,
      .skip_cert_verify = certificates.skip_cert_verify,
      .name_cert_verify = certificates.name_cert_verify,
      .version = option.version,
      .alpn = option.alpn.value_or(std::vector<std::string>{"h2", "http/1.1"})};
  return Plugin{[shadow](const Context& ctx, StreamPtr conn) {
                  return shadowtls::NewShadowTLS(ctx, std::move(conn), shadow);
                },
                true};
}

Result<Plugin> NewJLSPlugin(const Value& options, const std::string& client_fingerprint) {
  constexpr std::string_view kStep = "initialize jls-plugin error";
  JLSPluginOption option;
  TRY(Decode(options, option, kObfsDecoder), kStep);
  // The ALPN list goes in still optional, so the choice for a missing one is left to
  // NewClientConfig.
  jls::ClientConfig config =
      TRY(jls::NewClientConfig(option.host, option.username, option.password, option.alpn), kStep);
  // Not among the arguments above, so it has to be set before the lambda takes its copy of the
  // config.
  config.client_fingerprint = client_fingerprint;
  return Plugin{[config](const Context& ctx, StreamPtr conn) -> Result<StreamPtr> {
                  return jls::NewClient(ctx, std::move(conn), config);
                },
                true};
}

Result<Plugin> NewSimpleObfs(const Value& options, uint16_t server_port) {
  SimpleObfsOption option;
  TRY(Decode(options, option, kObfsDecoder), "initialize obfs error");
  // `mode` is not marked as required, so a missing one arrives here as an empty string and is
  // refused with the rest.
  if (option.mode != "tls" && option.mode != "http")
    return Fail("obfs mode error: {}", option.mode);
  // With the mode checked above, whatever is not "tls" must be "http". Only the HTTP form needs
  // the server's port. The context goes unused.
  return Plugin{[option, server_port](const Context&, StreamPtr conn) -> Result<StreamPtr> {
    return option.mode == "tls" ? obfs::NewTLSObfs(std::move(conn), option.host)
                                : obfs::NewHTTPObfs(std::move(conn), option.host, server_port);
  }};
}

Result<Plugin> NewV2rayPlugin(const Value& options) {
  constexpr std::string_view kStep = "initialize v2ray-plugin error";
  V2rayObfsOption option;
  TRY(Decode(options, option, kObfsDecoder), kStep);
  // WebSocket is the single mode taken; the key is required, and any other value fails here.
  if (option.mode != "websocket") return Fail("obfs mode error: {}", option.mode);
  v2ray_plugin::Option plugin{.websocket = option.ToConfig(option.host), .mux = option.mux};
  // The TLS settings stay unset when `tls` is off. The ECH options are parsed only inside this
  // branch, so a mistake in them shows up only with TLS on.
  if (option.tls) {
    plugin.tls = option.certificates.ToTLSConfig({});
    plugin.tls->ech = TRY(option.ech_opts.Parse(), kStep);
  }
  return Plugin{[plugin](const Context& ctx, StreamPtr conn) {
    return v2ray_plugin::NewV2rayObfs(ctx, std::move(conn), plugin);
  }};
}

Result<Plugin> NewGostPlugin(const Value& options) {
  constexpr std::string_view kStep = "initialize gost-plugin error";
  GostObfsOption option;
  TRY(Decode(options, option, kObfsDecoder), kStep);
  if (option.mode != "websocket") return Fail("obfs mode error: {}", option.mode);
  // Host, path and headers are handed over as configured, with the default host already in place
  // if none was given.
  gost::WebsocketOption plugin{
      .host = option.host, .path = option.path, .headers = option.headers, .mux = option.mux};
  // As with v2ray-plugin, certificates and ECH options count for nothing unless `tls` is on.
  if (option.tls) {
    plugin.tls = option.certificates.ToTLSConfig({});
    plugin.tls->ech = TRY(option.ech_opts.Parse(), kStep);
  }
  return Plugin{[plugin](const Context& ctx, StreamPtr conn) {
    return gost::NewGostWebsocket(ctx, std::move(conn), plugin);
  }};
}

}  // namespace

Result<Plugin> NewPlugin(std::string_view name, const Value& options, uint16_t server_port,
                         const std::string& client_fingerprint) {
  // Names are matched exactly, case included: "obfs" is found and "Obfs" is not. Only the plain
  // obfs builder needs the port, and only the three that imitate a TLS client get the fingerprint.
  if (name == "obfs") return NewSimpleObfs(options, server_port);
  if (name == "v2ray-plugin") return NewV2rayPlugin(options);
  if (name == "shadow-tls") return NewShadowTLSPlugin(options, client_fingerprint);
  if (name == "jls") return NewJLSPlugin(options, client_fingerprint);
  if (name == "restls") return NewRestlsPlugin(options, client_fingerprint);
  if (name == "gost-plugin") return NewGostPlugin(options);
  // An empty plugin is a success, not a failure. The adapter tests for it and then uses the
  // connection as it is, which is also how a proxy without a plugin gets through.
  return Plugin();
}

}  // namespace kestrune::outbound
