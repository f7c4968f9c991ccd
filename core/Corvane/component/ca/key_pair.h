// Key pairs and CA certificates from the configuration, where each is PEM text or the path of a
// file inside the safe paths. These calls may wait for the disk.
#pragma once

#include <string>

#include "core/wire/tls/config.h"

namespace kestrune::ca {

// With both texts empty the loader holds a fresh self-signed pair. A pair of files is read again
// when either has changed; while they don't make a pair, the last good one is served.
Result<tls::KeyPairLoader> NewTLSKeyPairLoader(const std::string& certificate,
                                               const std::string& private_key);

Result<tls::CertPool> LoadCertificates(const std::string& certificates);

struct RandomKeyPair {
  std::string certificate;
  std::string private_key;
  std::string fingerprint;  // as a pin
};
// Self-signed. `key_type` is "ed25519", "p256" or "p384"; anything else gives RSA.
RandomKeyPair NewRandomTLSKeyPair(std::string_view key_type);

// "request", "require-any", "verify-if-given" or "require-and-verify"; anything else is none.
tls::ClientAuthType ClientAuthTypeFromString(std::string_view text);

}  // namespace kestrune::ca
