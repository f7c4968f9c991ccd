/*
 * Makes and checks handshake signatures through OpenSSL, driven by one table of schemes. Sign
 * walks the table and uses the first scheme that the peer lists and that Suits allows for the key
 * and version; VerifySignature looks up the scheme that the peer named and applies the same tests
 * before any cryptography. Both set up OpenSSL through Begin, so hash and padding agree between
 * signing and checking.
 */
#include "core/wire/tls/signature.h"

#include <openssl/err.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "core/wire/crypto/openssl.h"

namespace kestrune::tls {
namespace {

using crypto::Hash;

enum class Algorithm { kEcdsa, kEd25519, kRsaPss, kRsaPkcs1 };

struct Scheme {
  uint16_t id;
  Algorithm algorithm;
  Hash hash;
  std::string_view curve = {};  // binding in TLS 1.3 only
};

// The order matters, as Sign takes the first match: an RSA key signs with PSS before PKCS #1 where
// the peer accepts both.
constexpr Scheme kSchemes[] = {
    {0x0403, Algorithm::kEcdsa, Hash::kSha256, SN_X9_62_prime256v1},
    {0x0503, Algorithm::kEcdsa, Hash::kSha384, SN_secp384r1},
    {0x0603, Algorithm::kEcdsa, Hash::kSha512, SN_secp521r1},
    {kSchemeEd25519, Algorithm::kEd25519, Hash::kSha512},
    {0x0804, Algorithm::kRsaPss, Hash::kSha256},
    {0x0805, Algorithm::kRsaPss, Hash::kSha384},
    {0x0806, Algorithm::kRsaPss, Hash::kSha512},
    {0x0401, Algorithm::kRsaPkcs1, Hash::kSha256},
    {0x0501, Algorithm::kRsaPkcs1, Hash::kSha384},
    {0x0601, Algorithm::kRsaPkcs1, Hash::kSha512},
};

bool IsOnCurve(const EVP_PKEY* key, std::string_view curve) {
  char name[32] = {};
  // A key without a group name, or with one too long for the buffer, counts as not on the curve.
  return EVP_PKEY_get_group_name(key, name, sizeof name, nullptr) > 0 && name == curve;
}

bool Suits(const Scheme& scheme, uint16_t version, const EVP_PKEY* key) {
  const int type = EVP_PKEY_get_base_id(key);
  switch (scheme.algorithm) {
    case Algorithm::kEcdsa:
      // A P-384 key suits 0x0403 in TLS 1.2, where the scheme fixes only the hash, but not in TLS
      // 1.3, where it also fixes the curve.
      return type == EVP_PKEY_EC && (version != kVersionTls13 || IsOnCurve(key, scheme.curve));
    case Algorithm::kEd25519:
      return type == EVP_PKEY_ED25519;
    case Algorithm::kRsaPss:
      return type == EVP_PKEY_RSA;
    case Algorithm::kRsaPkcs1:
      return type == EVP_PKEY_RSA && version != kVersionTls13;
  }
  return false;
}

// `init` is EVP_DigestSignInit or EVP_DigestVerifyInit. Null on failure.
crypto::OwnedDigestContext Begin(decltype(EVP_DigestSignInit) init, const Scheme& scheme,
                                 EVP_PKEY* key) {
  crypto::OwnedDigestContext context(crypto::MustHave(EVP_MD_CTX_new()));
  // Ed25519 does its own hashing and OpenSSL wants a null digest for it, so the hash in its table
  // row goes unused here.
  const EVP_MD* hash =
      scheme.algorithm == Algorithm::kEd25519 ? nullptr : crypto::Algorithm(scheme.hash);
  EVP_PKEY_CTX* parameters = nullptr;
  if (init(context.get(), &parameters, hash, nullptr, key) <= 0) return nullptr;
  // OpenSSL defaults to PKCS #1 padding for RSA keys, so PSS must be asked for; TLS sets its salt
  // length to the digest's.
  if (scheme.algorithm == Algorithm::kRsaPss &&
      (EVP_PKEY_CTX_set_rsa_padding(parameters, RSA_PKCS1_PSS_PADDING) <= 0 ||
       EVP_PKEY_CTX_set_rsa_pss_saltlen(parameters, RSA_PSS_SALTLEN_DIGEST) <= 0)) {
    return nullptr;
  }
  return context;
}

}  // namespace

CodeList SupportedSignatureSchemes() {
  CodeList ids;
  for (const Scheme& scheme : kSchemes) ids.push_back(scheme.id);
  return ids;
}

bool HasRsaKey(const Certificate& certificate) {
  const EVP_PKEY* key = X509_get0_pubkey(certificate.native());
  // A failed key lookup leaves entries in OpenSSL's per-thread error queue, which a later call
  // could report as its own.
  ERR_clear_error();
  return key != nullptr && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA;
}

Result<Signature> Sign(uint16_t version, const PrivateKey& key, const CodeList& accepted,
                       ByteView content) {
  for (const Scheme& scheme : kSchemes) {
    if (!Lists(accepted, scheme.id) || !Suits(scheme, version, key.native())) continue;
    Bytes value(EVP_PKEY_get_size(key.native()));
    size_t size = value.size();
    const auto context = Begin(EVP_DigestSignInit, scheme, key.native());
    if (!context ||
        EVP_DigestSign(context.get(), value.data(), &size, content.data(), content.size()) <= 0) {
      return Refuse(Alert::kInternalError, "failed to sign: " + crypto::TakeOpenSslError().text());
    }
    // EVP_PKEY_get_size gives an upper bound, and ECDSA signatures vary in length, so the buffer
    // is cut to what was written.
    value.resize(size);
    return Signature{scheme.id, std::move(value)};
  }
  return Refuse(Alert::kHandshakeFailure, "the peer accepts no signature that our key can make");
}

Status VerifySignature(uint16_t version, const Certificate& signer, const CodeList& offered,
                       ByteView content, const Signature& signature) {
  EVP_PKEY* key = X509_get0_pubkey(signer.native());
  const Scheme* scheme = std::find_if(std::begin(kSchemes), std::end(kSchemes),
                                      [&](const Scheme& s) { return s.id == signature.scheme; });
  if (key == nullptr || scheme == std::end(kSchemes) || !Lists(offered, scheme->id) ||
      !Suits(*scheme, version, key)) {
    ERR_clear_error();
    return Refuse(Alert::kIllegalParameter, "certificate used with invalid signature algorithm");
  }
  const auto context = Begin(EVP_DigestVerifyInit, *scheme, key);
  // Only 1 means valid: 0 is a mismatch, and a negative value is another failure.
  if (!context || EVP_DigestVerify(context.get(), signature.value.data(), signature.value.size(),
                                   content.data(), content.size()) != 1) {
    ERR_clear_error();
    return Refuse(Alert::kDecryptError, "invalid signature by the peer's certificate");
  }
  return {};
}

// With a 32-byte hash this gives 64 + 33 + 1 + 32 = 130 bytes. The two texts differ so that a
// server's signature cannot pass for a client's.
Bytes SignedContent(Side signer, ByteView transcript_hash) {
  return ByteWriter()
      .Put(std::string(64, ' '))
      .Put(signer == Side::kServer ? "TLS 1.3, server CertificateVerify"
                                   : "TLS 1.3, client CertificateVerify")
      .U8(0)
      .Put(transcript_hash)
      .Take();
}

}  // namespace kestrune::tls
