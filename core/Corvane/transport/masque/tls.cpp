#include "core/Corvane/transport/masque/tls.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <mutex>

#include "core/wire/crypto/openssl.h"
#include "core/wire/tls/pem.h"

namespace kestrune::masque {
namespace {

using crypto::Owned;

constexpr auto kRenewBefore = std::chrono::hours(1);

Result<Bytes> PublicKeyDer(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int size = i2d_PUBKEY(key, &der);
  if (size <= 0) return Fail("failed to encode public key");
  Bytes bytes(der, der + size);
  OPENSSL_free(der);
  return bytes;
}

// One certificate at a time, replaced when it is near its end.
class Certificates {
 public:
  Certificates(tls::PrivateKey key, tls::Clock clock)
      : key_(std::move(key)), clock_(std::move(clock)) {}

  Result<tls::KeyPair> Current() {
    const std::lock_guard lock(mutex_);
    const tls::WallTime now = clock_();
    if (!pair_ || now + kRenewBefore >= made_ + kCertificateLifetime) {
      pair_ = TRY(GenerateCert(key_, now));
      made_ = now;
    }
    return *pair_;
  }

 private:
  const tls::PrivateKey key_;
  const tls::Clock clock_;
  std::mutex mutex_;
  std::optional<tls::KeyPair> pair_;
  tls::WallTime made_;
};

}  // namespace

Result<tls::PrivateKey> ParseAccountKey(ByteView der) {
  const unsigned char* cursor = der.data();
  const Owned<EVP_PKEY, EVP_PKEY_free> key(
      d2i_PrivateKey(EVP_PKEY_EC, nullptr, &cursor, static_cast<long>(der.size())));
  if (key == nullptr || cursor != der.data() + der.size()) {
    return Fail("failed to parse private key: invalid SEC 1 EC key");
  }
  return tls::PrivateKey::FromPem(tls::EncodePem("EC PRIVATE KEY", der));
}

Result<Bytes> ParseServerKey(ByteView der) {
  const unsigned char* cursor = der.data();
  const Owned<EVP_PKEY, EVP_PKEY_free> key(
      d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der.size())));
  if (key == nullptr || cursor != der.data() + der.size()) {
    return Fail("failed to parse public key: invalid PKIX key");
  }
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) {
    return Fail("failed to assert public key as ECDSA");
  }
  return Bytes(der.begin(), der.end());
}

Result<tls::KeyPair> GenerateCert(const tls::PrivateKey& key, tls::WallTime now) {
  const Owned<X509, X509_free> certificate(X509_new());
  if (certificate == nullptr) return Fail("failed to generate cert: out of memory");
  using std::chrono::system_clock;
  const bool made =
      X509_set_version(certificate.get(), X509_VERSION_3) &&
      ASN1_INTEGER_set_uint64(X509_get_serialNumber(certificate.get()), 0) &&
      ASN1_TIME_set(X509_getm_notBefore(certificate.get()), system_clock::to_time_t(now)) &&
      ASN1_TIME_set(X509_getm_notAfter(certificate.get()),
                    system_clock::to_time_t(now + kCertificateLifetime)) &&
      X509_set_pubkey(certificate.get(), key.native()) &&
      X509_sign(certificate.get(), key.native(), EVP_sha256()) > 0;
  if (!made) return Fail("failed to generate cert: signing failed");
  return tls::KeyPair{.chain = {tls::Certificate(certificate.get())}, .key = key};
}

Status CheckServerKeys(const tls::Chain& chain, ByteView server_key) {
  std::vector<std::string> failures;
  for (const tls::Certificate& certificate : chain) {
    EVP_PKEY* key = X509_get0_pubkey(certificate.native());
    if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) {
      failures.emplace_back("x509: cannot verify signature: algorithm unimplemented");
      continue;
    }
    const Result<Bytes> der = PublicKeyDer(key);
    if (!der || ByteView(*der).size() != server_key.size() ||
        !std::equal(der->begin(), der->end(), server_key.begin())) {
      failures.emplace_back(
          "x509: no valid chains built: remote endpoint has a different public key than what we "
          "trust");
    }
  }
  if (chain.empty()) failures.emplace_back("x509: no valid chains built: no certificate");
  if (failures.empty()) return {};
  std::string text;
  for (const std::string& failure : failures) text += (text.empty() ? "" : "\n") + failure;
  return Fail(Error(text));
}

Result<tls::ClientConfig> PrepareTlsConfig(const tls::PrivateKey& key, Bytes server_key,
                                           std::string server_name, bool insecure, tls::Clock now) {
  auto certificates = std::make_shared<Certificates>(key, std::move(now));
  TRY(certificates->Current(), "failed to generate cert");
  tls::ClientConfig config;
  config.server_name = std::move(server_name);
  config.alpn = {"h3"};
  config.certificate = [certificates] { return certificates->Current(); };
  config.insecure_skip_verify = true;
  if (!insecure) {
    config.verify = [server_key = std::move(server_key)](const tls::Chain& chain,
                                                         std::string_view) {
      return CheckServerKeys(chain, server_key);
    };
  }
  return config;
}

}  // namespace kestrune::masque
