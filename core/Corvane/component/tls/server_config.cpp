#include "core/Corvane/component/tls/server_config.h"

#include "core/Corvane/component/ca/key_pair.h"
#include "core/Corvane/component/ech/ech.h"
#include "core/Corvane/ntp/ntp.h"

namespace kestrune::tls {

Result<std::optional<ServerConfig>> NewServerConfig(const ServerOptions& options) {
  ServerConfig config{.now = ntp::Now};
  if (!options.certificate.empty() && !options.private_key.empty()) {
    config.certificate = TRY(ca::NewTLSKeyPairLoader(options.certificate, options.private_key));
    TRY(ech::LoadECHKey(options.ech_key, config));
  }

  ClientAuthType& mode = config.client_auth =
      ca::ClientAuthTypeFromString(options.client_auth_type);
  if (mode == ClientAuthType::kNone && !options.client_auth_cert.empty()) {
    mode = ClientAuthType::kRequireAndVerify;
  }
  if (mode == ClientAuthType::kVerifyIfGiven || mode == ClientAuthType::kRequireAndVerify) {
    config.client_roots = TRY(ca::LoadCertificates(options.client_auth_cert));
  }

  if (config.certificate) return config;
  if (mode != ClientAuthType::kNone) return Fail("client-auth requires certificate");
  return std::nullopt;
}

}  // namespace kestrune::tls
