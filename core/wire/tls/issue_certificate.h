// Makes a fresh key and a certificate for it.
#pragma once

#include <string>
#include <vector>

#include "core/wire/tls/certificate.h"

namespace kestrune::tls {

enum class KeyType { kRsa2048, kP256, kP384, kEd25519 };

struct CertificateRequest {
  KeyType key_type = KeyType::kP256;
  std::string common_name;
  std::vector<std::string> names;  // host names and IP addresses
  uint64_t serial = 1;
  WallTime not_before;
  WallTime not_after;
  bool is_authority = false;
};

struct PemKeyPair {
  std::string certificate;
  std::string private_key;  // PKCS #8
};

// Self-signed without an issuer. An RSA key takes a good part of a second.
PemKeyPair IssueCertificate(const CertificateRequest& request, const KeyPair* issuer = nullptr);

}  // namespace kestrune::tls
