#include "app/config_compile/ca_certificate.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509v3.h>

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <memory>

namespace kestrune::app {
namespace {

constexpr int kKeyBits = 2048;
constexpr int kValidDays = 3650;

template <typename T, auto release>
using Owned = std::unique_ptr<T, std::integral_constant<decltype(release), release>>;
using Bio = Owned<BIO, BIO_free>;
using Certificate = Owned<X509, X509_free>;
using Key = Owned<EVP_PKEY, EVP_PKEY_free>;

Failure libraryFailure(std::string_view step) {
  const char* reason = ERR_reason_error_string(ERR_get_error());
  ERR_clear_error();
  return Fail("{}: {}", step, reason != nullptr ? reason : "unknown error");
}

// Without this OpenSSL would ask on the terminal for an encrypted key's password.
int noPassword(char*, int, int, void*) { return -1; }

template <typename Object, typename Read>
Object readPem(const QString& pem, Read read) {
  const QByteArray bytes = pem.toUtf8();
  const Bio in(BIO_new_mem_buf(bytes.constData(), static_cast<int>(bytes.size())));
  Object object(read(in.get(), nullptr, noPassword, nullptr));
  ERR_clear_error();
  return object;
}

// What `write` writes; empty when it fails.
template <typename Write>
QByteArray written(Write write) {
  const Bio out(BIO_new(BIO_s_mem()));
  if (write(out.get()) != 1) return {};
  char* data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);
  return {data, size};
}

QString generatedName(const QDateTime& moment) {
  return "Kestrune " + moment.toString("yyyy-MM-dd HH:mm:ss");
}

bool addName(X509_NAME* name, int nid, const QByteArray& value) {
  return X509_NAME_add_entry_by_NID(name, nid, V_ASN1_PRINTABLESTRING,
                                    reinterpret_cast<const unsigned char*>(value.constData()), -1,
                                    -1, 0) == 1;
}

bool addExtension(X509* certificate, int nid, const char* value) {
  const Owned<X509_EXTENSION, X509_EXTENSION_free> extension(
      X509V3_EXT_conf_nid(nullptr, nullptr, nid, value));
  return extension && X509_add_ext(certificate, extension.get(), -1) == 1;
}

QString commonNameOf(X509* certificate) {
  const X509_NAME* subject = X509_get_subject_name(certificate);
  const int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (at < 0) return {};
  unsigned char* utf8 = nullptr;
  const int size =
      ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
  const QString name = size > 0 ? QString::fromUtf8(reinterpret_cast<char*>(utf8), size) : "";
  OPENSSL_free(utf8);
  return name;
}

QString firstPemBlock(const QString& text, const QString& labelPattern) {
  const QRegularExpression block("-----BEGIN (" + labelPattern + ")-----[^-]*-----END \\1-----");
  const QString found = block.match(text).captured();
  return found.isEmpty() ? found : found + u'\n';
}

}  // namespace

Result<CaCertificate> generateCa() {
  CaCertificate ca;
  ca.createdAt = QDateTime::currentDateTime();
  ca.name = generatedName(ca.createdAt);

  const Key key(EVP_RSA_gen(kKeyBits));
  const Certificate owned(X509_new());
  X509* certificate = owned.get();
  if (!key || !owned) return libraryFailure("generate key");
  X509_NAME* subject = X509_get_subject_name(certificate);
  const bool made =
      X509_set_version(certificate, X509_VERSION_3) == 1 &&
      ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1) == 1 &&
      X509_gmtime_adj(X509_getm_notBefore(certificate), 0) != nullptr &&
      X509_time_adj_ex(X509_getm_notAfter(certificate), kValidDays, 0, nullptr) != nullptr &&
      addName(subject, NID_commonName, ca.name.toLatin1()) &&
      addName(subject, NID_organizationName, "Kestrune") &&
      X509_set_issuer_name(certificate, subject) == 1 &&
      X509_set_pubkey(certificate, key.get()) == 1 &&
      addExtension(certificate, NID_key_usage, "keyCertSign,cRLSign") &&
      addExtension(certificate, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
      X509_sign(certificate, key.get(), EVP_sha256()) > 0;
  if (!made) return libraryFailure("make certificate");

  ca.certificatePem = written([&](BIO* out) { return PEM_write_bio_X509(out, certificate); });
  ca.privateKeyPem = written([&](BIO* out) {
    return PEM_write_bio_PKCS8PrivateKey(out, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  if (ca.certificatePem.isEmpty() || ca.privateKeyPem.isEmpty()) return libraryFailure("write PEM");
  ca.fingerprint = TRY(certificateFingerprint(ca.certificatePem));
  ca.passphrase = randomPassphrase();
  return ca;
}

std::optional<CaCertificate> importCaFromPem(const QString& text) {
  CaCertificate ca;
  ca.certificatePem = firstPemBlock(text, "CERTIFICATE");
  ca.privateKeyPem = firstPemBlock(text, "(?:RSA |EC )?PRIVATE KEY");
  const auto certificate = readPem<Certificate>(ca.certificatePem, PEM_read_bio_X509);
  const Result<QString> fingerprint = certificateFingerprint(ca.certificatePem);
  if (!certificate || !fingerprint) return std::nullopt;
  if (!ca.privateKeyPem.isEmpty()) {
    const auto key = readPem<Key>(ca.privateKeyPem, PEM_read_bio_PrivateKey);
    const bool matches = key && X509_check_private_key(certificate.get(), key.get()) == 1;
    ERR_clear_error();
    if (!matches) return std::nullopt;
  }
  ca.createdAt = QDateTime::currentDateTime();
  ca.name = commonNameOf(certificate.get());
  if (ca.name.isEmpty()) ca.name = generatedName(ca.createdAt);
  ca.fingerprint = *fingerprint;
  return ca;
}

Result<QByteArray> exportPkcs12(const CaCertificate& ca) {
  const auto certificate = readPem<Certificate>(ca.certificatePem, PEM_read_bio_X509);
  const auto key = readPem<Key>(ca.privateKeyPem, PEM_read_bio_PrivateKey);
  if (!certificate) return Fail("the certificate cannot be read");
  if (!key) return Fail("the certificate has no private key");
  if (ca.passphrase.isEmpty()) return Fail("the export needs a passphrase");
  const Owned<PKCS12, PKCS12_free> bundle(PKCS12_create(ca.passphrase.toUtf8().constData(),
                                                        ca.name.toUtf8().constData(), key.get(),
                                                        certificate.get(), nullptr, 0, 0, 0, 0, 0));
  if (!bundle) return libraryFailure("make PKCS #12 bundle");
  const QByteArray bytes = written([&](BIO* out) { return i2d_PKCS12_bio(out, bundle.get()); });
  if (bytes.isEmpty()) return libraryFailure("write PKCS #12 bundle");
  return bytes;
}

Result<QString> certificateFingerprint(const QString& certificatePem) {
  static const QRegularExpression armourAndBlanks(R"(-----[^-]*-----|\s)");
  const auto der =
      QByteArray::fromBase64Encoding(QString(certificatePem).remove(armourAndBlanks).toUtf8(),
                                     QByteArray::AbortOnBase64DecodingErrors);
  if (!der) return Fail("the certificate is not Base64");
  return QString(QCryptographicHash::hash(*der, QCryptographicHash::Sha256).toHex(':').toUpper());
}

QString randomPassphrase() {
  QString letters;
  while (letters.size() < 8) {
    const int drawn = QRandomGenerator::system()->bounded(52);
    letters += QChar(drawn < 26 ? 'a' + drawn : 'A' + drawn - 26);
  }
  return letters;
}

}  // namespace kestrune::app
