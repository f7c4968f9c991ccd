#include "core/Corvane/transport/carrier/tls.h"

#include "core/Corvane/component/ca/config.h"
#include "core/Corvane/component/tls/fingerprints.h"

namespace kestrune::carrier {

Result<tls::ClientConfig> TLSConfig::ToStdConfig() const {
  return ca::GetTLSConfig({.tls_config = {.server_name = host,
                                          .alpn = next_protos,
                                          .insecure_skip_verify = skip_cert_verify},
                           .fingerprint = fingerprint,
                           .name_cert_verify = name_cert_verify,
                           .certificate = certificate,
                           .private_key = private_key});
}

Result<StreamPtr> StreamTLSConn(const Context& ctx, StreamPtr conn, const TLSConfig& config) {
  if (config.shadow_tls) {
    const std::vector<std::string> kDefaultAlpn = {"h2", "http/1.1"};
    return shadowtls::NewShadowTLS(
        ctx, std::move(conn),
        {.password = config.shadow_tls->password,
         .host = config.host,
         .fingerprint = config.fingerprint,
         .certificate = config.certificate,
         .private_key = config.private_key,
         .client_fingerprint = config.client_fingerprint,
         .skip_cert_verify = config.skip_cert_verify,
         .name_cert_verify = config.name_cert_verify,
         .version = config.shadow_tls->version,
         .alpn = config.next_protos.empty() ? kDefaultAlpn : config.next_protos});
  }
  if (config.restls) {
    restls::Config copy = *config.restls;
    copy.options.tls.server_name = config.host;
    copy.options.tls.alpn = config.next_protos;
    copy.options.tls.insecure_skip_verify = config.skip_cert_verify;
    if (!config.fingerprint.empty()) {
      TRY(restls::SetFingerprint(copy, config.fingerprint, config.name_cert_verify));
    } else {
      restls::SetNameCertVerify(copy, config.name_cert_verify);
    }
    return restls::NewRestls(ctx, std::move(conn), copy);
  }
  if (config.jls) {
    return jls::NewClient(
        ctx, std::move(conn),
        {.config = *config.jls,
         .server_name = config.host,
         .alpn = config.next_protos.empty() ? std::nullopt : std::optional(config.next_protos),
         .client_fingerprint = config.client_fingerprint});
  }
  if (config.tlsmirror) {
    return tlsmirror::Dial(ctx, std::move(conn),
                           {.config = *config.tlsmirror,
                            .server_name = config.host,
                            .skip_cert_verify = config.skip_cert_verify,
                            .name_cert_verify = config.name_cert_verify,
                            .alpn = config.next_protos,
                            .fingerprint = config.fingerprint,
                            .certificate = config.certificate,
                            .private_key = config.private_key,
                            .client_fingerprint = config.client_fingerprint,
                            .forward_address_hint = config.host,
                            .ech = config.ech,
                            .enrollment_dialer = config.tlsmirror_dialer});
  }
  tls::ClientConfig client = TRY(config.ToStdConfig());
  client.fingerprint = tls::GetFingerprint(config.client_fingerprint);
  if (config.reality) {
    if (client.fingerprint == nullptr) {
      return Fail("REALITY imitates a browser's TLS: please set a client-fingerprint");
    }
    return TRY(tls::GetRealityConn(ctx, std::move(conn), config.host, *config.reality,
                                   *client.fingerprint));
  }
  TRY(config.ech.ClientHandle(ctx, client));
  if (client.fingerprint != nullptr && config.for_websocket) {
    tls::BuildWebsocketHandshakeState(client);
  }
  return TRY(tls::Client(ctx, std::move(conn), client));
}

}  // namespace kestrune::carrier
