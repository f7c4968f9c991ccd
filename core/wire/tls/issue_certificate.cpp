#include "core/wire/tls/issue_certificate.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "base/address.h"
#include "base/text.h"
#include "core/wire/crypto/openssl.h"
#include "core/wire/tls/pem.h"

namespace kestrune::tls {
namespace {

using crypto::Must;
using crypto::MustHave;
using crypto::Owned;

EVP_PKEY* GenerateKey(KeyType type) {
  switch (type) {
    case KeyType::kRsa2048:
      return EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
    case KeyType::kP256:
      return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    case KeyType::kP384:
      return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
    case KeyType::kEd25519:
      return EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  }
  return nullptr;
}

void AddExtension(X509* certificate, int id, const std::string& value) {
  const Owned<X509_EXTENSION, X509_EXTENSION_free> extension(
      MustHave(X509V3_EXT_conf_nid(nullptr, nullptr, id, value.c_str())));
  Must(X509_add_ext(certificate, extension.get(), -1));
}

void Describe(X509* certificate, const CertificateRequest& request) {
  using std::chrono::system_clock;
  Must(X509_set_version(certificate, X509_VERSION_3) &&
       ASN1_INTEGER_set_uint64(X509_get_serialNumber(certificate), request.serial));
  MustHave(
      ASN1_TIME_set(X509_getm_notBefore(certificate), system_clock::to_time_t(request.not_before)));
  MustHave(
      ASN1_TIME_set(X509_getm_notAfter(certificate), system_clock::to_time_t(request.not_after)));
  if (!request.common_name.empty()) {
    Must(X509_NAME_add_entry_by_NID(X509_get_subject_name(certificate), NID_commonName,
                                    MBSTRING_UTF8, AsBytes(request.common_name).data(),
                                    static_cast<int>(request.common_name.size()), -1, 0));
  }
  if (request.is_authority) {
    AddExtension(certificate, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(certificate, NID_key_usage, "critical,keyCertSign,digitalSignature");
  }
  std::vector<std::string> names;
  for (const std::string& name : request.names) {
    names.push_back((IpAddr::ParseOrNone(name).IsValid() ? "IP:" : "DNS:") + name);
  }
  if (!names.empty()) AddExtension(certificate, NID_subject_alt_name, Join(names, ","));
}

std::string KeyPem(const EVP_PKEY* key) {
  const Owned<BIO, BIO_free> text(MustHave(BIO_new(BIO_s_secmem())));
  Must(PEM_write_bio_PKCS8PrivateKey(text.get(), key, nullptr, nullptr, 0, nullptr, nullptr));
  char* data = nullptr;
  const long size = BIO_get_mem_data(text.get(), &data);
  return std::string(data, size);
}

}  // namespace

PemKeyPair IssueCertificate(const CertificateRequest& request, const KeyPair* issuer) {
  const crypto::OwnedKey key(MustHave(GenerateKey(request.key_type)));
  const Owned<X509, X509_free> certificate(MustHave(X509_new()));
  Describe(certificate.get(), request);

  const X509* parent = issuer != nullptr ? issuer->chain.front().native() : certificate.get();
  EVP_PKEY* signer = issuer != nullptr ? issuer->key.native() : key.get();
  const EVP_MD* hash = EVP_PKEY_get_base_id(signer) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  Must(X509_set_issuer_name(certificate.get(), X509_get_subject_name(parent)) &&
       X509_set_pubkey(certificate.get(), key.get()) &&
       X509_sign(certificate.get(), signer, hash) > 0);
  return {EncodePem("CERTIFICATE", Certificate(certificate.get()).Der()), KeyPem(key.get())};
}

}  // namespace kestrune::tls
