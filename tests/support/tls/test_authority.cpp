/*
 * Issues certificates for tests from a root made afresh for each TestAuthority. Make does the work
 * for the root, which has no issuer, and for the leaves, which root_ signs. ServerConfig and
 * ClientConfig give the two ends of a connection settings that fit together: a new leaf for the
 * one, the root as trust for the other.
 */
#include "tests/support/tls/test_authority.h"

#include "base/encoding.h"
#include "base/text.h"
#include "core/wire/crypto/digest.h"
#include "platform/random.h"

namespace kestrune::test {
namespace {

TestCertificate Make(tls::CertificateRequest request, std::chrono::hours lifetime,
                     const TestCertificate* issuer) {
  const auto now = std::chrono::system_clock::now();
  // A DER integer with its top bit set reads as negative, so the shift keeps that bit clear.
  request.serial = platform::FastRandom() >> 1;
  // Starting 30 days back leaves room for a negative lifetime: -24 hours gives a certificate that
  // began 30 days ago and ended yesterday. Below -30 days the end would come before the start.
  request.not_before = now - std::chrono::days(30);
  request.not_after = now + lifetime;
  tls::PemKeyPair pem = tls::IssueCertificate(request, issuer ? &issuer->pair : nullptr);
  // The issuer goes on before the PEM is parsed, so that the pair's chain holds it too, and after
  // the leaf, so that chain[0], which the pin is made of, is the leaf.
  if (issuer != nullptr) pem.certificate += issuer->certificate;
  const tls::KeyPair pair = tls::KeyPair::FromPem(pem.certificate, pem.private_key).value();
  return {pem.certificate, pem.private_key, HexEncode(crypto::Sha256(pair.chain[0].Der())), pair};
}

}  // namespace

TestAuthority::TestAuthority()
    : root_(Make({.common_name = fmt::format("Test authority {}", platform::FastRandom()),
                  .is_authority = true},
                 std::chrono::days(30), nullptr)) {}

std::string TestCertificate::ListenerKeys() const {
  return fmt::format("certificate: {}, private-key: {}", Quote(certificate), Quote(private_key));
}

std::string TestCertificate::Pinned() const { return fmt::format("fingerprint: '{}'", pin); }

TestCertificate TestAuthority::Issue(std::vector<std::string> names, tls::KeyType key_type,
                                     std::chrono::hours lifetime) const {
  // The first name is also the common name; at() throws when the list is empty.
  return Make({.key_type = key_type, .common_name = names.at(0), .names = names}, lifetime, &root_);
}

tls::ServerConfig TestAuthority::ServerConfig(std::vector<std::string> names) const {
  // Each call issues anew, so a test that needs the pin must call Issue itself and keep the
  // result.
  return {.certificate = Fixed(Issue(std::move(names)).pair)};
}

tls::ClientConfig TestAuthority::ClientConfig(std::string server_name) const {
  return {.server_name = std::move(server_name), .roots = pool()};
}

tls::KeyPairLoader Fixed(tls::KeyPair pair) {
  // The loader owns the pair and copies it out at each call, so it can be called again and
  // outlives the argument.
  return [pair = std::move(pair)] { return Result<tls::KeyPair>(pair); };
}

}  // namespace kestrune::test
