// The engine's trust store, and TLS client settings completed with it. Any task may call these.
#pragma once

#include <string>

#include "core/wire/tls/config.h"

namespace kestrune::ca {

// The system's roots and the certificates that the configuration added. A pool that was handed out
// verifies against the store as it is at the time.
tls::CertPool GetCertPool();
Status AddCertificate(std::string_view pem);
// Back to the system's roots alone.
void ResetCertificate();

// Accepts a chain whose leaf has the SHA-256 `pin` (hexadecimal, colons allowed), or whose leaf is
// valid for the server's name under a presented certificate that has it.
Result<tls::ChainCheck> NewFingerprintVerifier(std::string_view pin, tls::Clock now);
// Verifies a chain for `name`, whichever name was asked for.
tls::ChainCheck NewNameCertVerifier(tls::CertPool roots, std::string name, tls::Clock now);

struct Option {
  tls::ClientConfig tls_config;
  std::string fingerprint;  // a certificate pin; it holds even with insecure_skip_verify
  std::string name_cert_verify;
  bool zero_trust = false;  // the system's roots only
  std::string certificate;  // the client's key pair, each PEM text or a path
  std::string private_key;
};

// `tls_config` with the engine's clock and trust store, and with what the other fields ask for.
Result<tls::ClientConfig> GetTLSConfig(const Option& option);

}  // namespace kestrune::ca
