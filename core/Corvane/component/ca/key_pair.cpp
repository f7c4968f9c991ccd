/*
 * Turns configured certificates and keys into loaders and pools, and makes self-signed pairs.
 * Options go through LoadAndFollow, which calls one of the parsers here on the texts it has found,
 * at first and after each change of a file. The parsers rely on the order in which the options
 * were listed: certificate first, then key.
 */
#include "core/Corvane/component/ca/key_pair.h"

#include "base/encoding.h"
#include "base/text.h"
#include "core/Corvane/component/ca/pem_source.h"
#include "core/runtime/blocking.h"
#include "core/wire/crypto/digest.h"
#include "core/wire/tls/issue_certificate.h"

namespace kestrune::ca {
namespace {

Result<tls::KeyPair> ParseKeyPair(const std::vector<std::string>& texts) {
  return tls::KeyPair::FromPem(texts[0], texts[1]);
}

Result<tls::CertPool> ParsePool(const std::vector<std::string>& texts) {
  const tls::Chain certificates = tls::ParsePemCertificates(texts[0]);
  if (!certificates.empty()) return tls::CertPool::Of(certificates);
  // The likeliest mistake is to give the key in the certificate's place.
  return Fail("invalid certificate: {}",
              Contains(texts[0], "-----") ? "PEM text without one" : Cut(texts[0], "\n").before);
}

tls::KeyType KeyTypeFromString(std::string_view text) {
  if (text == "ed25519") return tls::KeyType::kEd25519;
  if (text == "p256") return tls::KeyType::kP256;
  return text == "p384" ? tls::KeyType::kP384 : tls::KeyType::kRsa2048;
}

}  // namespace

Result<tls::KeyPairLoader> NewTLSKeyPairLoader(const std::string& certificate,
                                               const std::string& private_key) {
  if (certificate.empty() && private_key.empty()) {
    const RandomKeyPair made = NewRandomTLSKeyPair("rsa");
    // Goes one level deep, as the texts passed on are no longer empty. They are PEM text, so there
    // are no files to follow.
    return NewTLSKeyPairLoader(made.certificate, made.private_key);
  }
  return TRY(LoadAndFollow("certificate", {certificate, private_key}, ParseKeyPair));
}

Result<tls::CertPool> LoadCertificates(const std::string& certificates) {
  // Calls the loader once and drops it: the caller gets the pool as it is now, and later changes
  // to a file don't reach it.
  return TRY(LoadAndFollow("certificate", {certificates}, ParsePool))();
}

RandomKeyPair NewRandomTLSKeyPair(std::string_view key_type) {
  constexpr std::chrono::days kYear(365);
  const auto now = std::chrono::system_clock::now();
  tls::PemKeyPair pem = RunBlocking([&] {
    // Valid from 365 days ago until 365 days ahead, so a peer whose clock is behind by less than a
    // year still accepts the dates.
    return tls::IssueCertificate({.key_type = KeyTypeFromString(key_type),
                                  .not_before = now - kYear,
                                  .not_after = now + kYear});
  });
  const Bytes der = tls::ParsePemCertificates(pem.certificate).at(0).Der();
  // The digest is over the DER bytes, not the PEM text, because NewFingerprintVerifier hashes
  // those of the presented certificates.
  return {std::move(pem.certificate), std::move(pem.private_key), HexEncode(crypto::Sha256(der))};
}

tls::ClientAuthType ClientAuthTypeFromString(std::string_view text) {
  // The match is exact: "Request" with a capital falls through to none.
  if (text == "request") return tls::ClientAuthType::kRequest;
  if (text == "require-any") return tls::ClientAuthType::kRequireAny;
  if (text == "verify-if-given") return tls::ClientAuthType::kVerifyIfGiven;
  if (text == "require-and-verify") return tls::ClientAuthType::kRequireAndVerify;
  return tls::ClientAuthType::kNone;
}

}  // namespace kestrune::ca
