#include "core/Corvane/transport/restls/restls.h"

#include "core/Corvane/component/ca/config.h"
#include "core/Corvane/component/tls/fingerprints.h"
#include "core/Corvane/ntp/ntp.h"
#include "core/wire/tls/fingerprint.h"

namespace kestrune::restls {

Result<Config> NewRestlsConfig(std::string server_name, std::string password,
                               std::string_view version_hint, std::string_view script,
                               std::string_view client_fingerprint) {
  Config config;
  config.options.version = TRY(ParseVersionHint(version_hint));
  config.options.script = TRY(Script::Parse(script));
  config.options.password = std::move(password);
  tls::ClientConfig& tls = config.options.tls;
  tls.server_name = std::move(server_name);
  tls.roots = ca::GetCertPool();
  tls.now = &ntp::Now;
  const tls::Fingerprint* browser = tls::GetFingerprint(client_fingerprint);
  tls.fingerprint = browser != nullptr ? browser : tls::FindFingerprint("chrome");
  return config;
}

Status SetFingerprint(Config& config, std::string_view pin, std::string name) {
  const tls::ChainCheck check = TRY(ca::NewFingerprintVerifier(pin, &ntp::Now));
  tls::ClientConfig& tls = config.options.tls;
  tls.insecure_skip_verify = true;
  tls.verify = [check, name = std::move(name)](const tls::Chain& chain,
                                               std::string_view server_name) {
    return check(chain, name.empty() ? server_name : name);
  };
  return {};
}

void SetNameCertVerify(Config& config, std::string name) {
  if (name.empty()) return;
  tls::ClientConfig& tls = config.options.tls;
  tls.insecure_skip_verify = true;
  tls.verify = ca::NewNameCertVerifier(tls.roots, std::move(name), tls.now);
}

Result<StreamPtr> NewRestls(const Context& ctx, StreamPtr conn, const Config& config) {
  return Client(ctx, std::move(conn), config.options);
}

}  // namespace kestrune::restls
