// The cipher suites that can be negotiated: those of TLS 1.3, and ECDHE with an AEAD in TLS 1.2.
#pragma once

#include "core/wire/crypto/aead.h"
#include "core/wire/tls/protocol.h"

namespace kestrune::tls {

struct CipherSuite {
  uint16_t id;
  uint16_t version;
  crypto::AeadKind aead;
  uint8_t key_size;
  crypto::Hash hash;
  // TLS 1.2 only: whether the server's key is an RSA key.
  bool rsa = false;

  // TLS 1.2's AES-GCM sends the last eight bytes of each nonce in the record.
  constexpr size_t explicit_nonce_size() const {
    return version == kVersionTls12 && aead == crypto::AeadKind::kAesGcm ? 8 : 0;
  }
  constexpr size_t iv_size() const { return 12 - explicit_nonce_size(); }
};

inline constexpr CipherSuite kCipherSuites[] = {
    {0x1301, kVersionTls13, crypto::AeadKind::kAesGcm, 16, crypto::Hash::kSha256},
    {0x1302, kVersionTls13, crypto::AeadKind::kAesGcm, 32, crypto::Hash::kSha384},
    {0x1303, kVersionTls13, crypto::AeadKind::kChaCha20Poly1305, 32, crypto::Hash::kSha256},
    {0xc02b, kVersionTls12, crypto::AeadKind::kAesGcm, 16, crypto::Hash::kSha256},
    {0xc02f, kVersionTls12, crypto::AeadKind::kAesGcm, 16, crypto::Hash::kSha256, true},
    {0xc02c, kVersionTls12, crypto::AeadKind::kAesGcm, 32, crypto::Hash::kSha384},
    {0xc030, kVersionTls12, crypto::AeadKind::kAesGcm, 32, crypto::Hash::kSha384, true},
    {0xcca9, kVersionTls12, crypto::AeadKind::kChaCha20Poly1305, 32, crypto::Hash::kSha256},
    {0xcca8, kVersionTls12, crypto::AeadKind::kChaCha20Poly1305, 32, crypto::Hash::kSha256, true},
};

// Null when it is not one of that version's.
constexpr const CipherSuite* FindCipherSuite(uint16_t version, uint16_t id) {
  for (const CipherSuite& suite : kCipherSuites) {
    if (suite.version == version && suite.id == id) return &suite;
  }
  return nullptr;
}

}  // namespace kestrune::tls
