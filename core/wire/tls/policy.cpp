/*
 * Decides what a handshake accepts and offers, from the configuration and what the peer sent.
 * CheckClientConfig runs before a client handshake starts, and the chain checks run once the
 * peer's certificates arrive. ChooseCertificate and ChooseAlpn settle a server's answer to a
 * ClientHello. Refusals carry the alert for the peer, while configuration errors are plain
 * failures.
 */
#include "core/wire/tls/policy.h"

#include "base/text.h"

namespace kestrune::tls {
namespace {

constexpr size_t kMaxNameSize = 255;
constexpr size_t kMaxAlpnEntries = 32;

Status AsRefusal(const Status& verdict) {
  if (verdict) return {};
  return Refuse(Alert::kBadCertificate, "failed to verify certificate: " + verdict.error().text());
}

bool Names(const std::vector<std::string>& protocols, std::string_view protocol) {
  return std::find(protocols.begin(), protocols.end(), protocol) != protocols.end();
}

}  // namespace

Status CheckClientConfig(const ClientConfig& config) {
  if (config.server_name.empty() && !config.insecure_skip_verify && !config.verify) {
    return Fail("tls: a server name is needed to verify the certificate");
  }
  // A NUL would cut the name short wherever it is passed on as a C string.
  if (config.server_name.size() > kMaxNameSize || Contains(config.server_name, '\0')) {
    return Fail("tls: invalid server name");
  }
  // ALPN gives each name a one-byte length and allows no empty names, so 1 to 255 bytes fit.
  const auto unfit = [](const std::string& name) {
    return name.empty() || name.size() > kMaxNameSize;
  };
  if (config.alpn.size() > kMaxAlpnEntries ||
      std::any_of(config.alpn.begin(), config.alpn.end(), unfit)) {
    return Fail("tls: invalid ALPN list");
  }
  return {};
}

Status CheckServerChain(const ClientConfig& config, const Chain& chain) {
  if (chain.empty()) return Refuse(Alert::kDecodeError, "no peer certificates");
  // A custom verifier has the last word: it runs even with insecure_skip_verify set, and the roots
  // aren't consulted.
  if (config.verify) return AsRefusal(config.verify(chain, config.server_name));
  if (config.insecure_skip_verify) return {};
  return AsRefusal(config.roots.Verify(chain, config.server_name, config.now()));
}

Status CheckClientChain(const ServerConfig& config, const Chain& chain) {
  const ClientAuthType mode = config.client_auth;
  if (chain.empty()) {
    if (mode != ClientAuthType::kRequireAny && mode != ClientAuthType::kRequireAndVerify) return {};
    return Refuse(Alert::kCertificateRequired, "client didn't provide a certificate");
  }
  // The remaining modes accept a given certificate without verifying it, so its presence alone
  // doesn't prove an identity.
  if (mode != ClientAuthType::kVerifyIfGiven && mode != ClientAuthType::kRequireAndVerify)
    return {};
  // Clients are checked for the client key usage but not against a host name, hence the empty one.
  return AsRefusal(config.client_roots.Verify(chain, {}, config.now(), KeyUsage::kClient));
}

Result<KeyPair> ChooseCertificate(const ServerConfig& config, const ClientHello& hello) {
  // A per-name hook takes precedence, and its failure is returned without trying the general
  // certificate.
  if (config.certificate_for_name) return config.certificate_for_name(hello.ServerName());
  if (config.certificate) return config.certificate();
  return Refuse(Alert::kUnrecognizedName, "no certificates configured");
}

Result<std::string> ChooseAlpn(const ServerConfig& config, const ClientHello& hello) {
  const std::vector<std::string> offered = hello.Alpn();
  if (offered.empty() || config.alpn.empty()) return std::string();
  // Our order decides, not the client's: with h2 before http/1.1 here, a client listing them in
  // reverse still gets h2.
  for (const std::string& protocol : config.alpn) {
    if (Names(offered, protocol)) return protocol;
  }
  // An HTTP/1.1 client is served by an HTTP/2 server as if it had not asked.
  if (Names(config.alpn, "h2") && Names(offered, "http/1.1")) return std::string();
  return Refuse(Alert::kNoApplicationProtocol,
                "client requested unsupported application protocols");
}

}  // namespace kestrune::tls
