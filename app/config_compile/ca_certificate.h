// The certificate authority of the HTTPS-decryption settings: making one, reading a pasted one and
// exporting it. Pure functions; generating takes long enough to belong on a worker.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <optional>

#include "base/result.h"

namespace kestrune::app {

struct CaCertificate {
  QString name;
  QDateTime createdAt;
  QString certificatePem;
  QString privateKeyPem;  // empty for a certificate that was imported without its key
  QString fingerprint;
  QString passphrase;  // protects the PKCS #12 export
  bool operator==(const CaCertificate&) const = default;
};

// A self-signed RSA authority, valid for ten years, with a fresh passphrase.
Result<CaCertificate> generateCa();

// The first certificate of a pasted text, with the first private key if there is one. Nothing when
// there is no readable certificate, or when the key is not that certificate's.
std::optional<CaCertificate> importCaFromPem(const QString& text);

// Certificate and key in one bundle, protected by the passphrase.
Result<QByteArray> exportPkcs12(const CaCertificate& ca);

// SHA-256 of the certificate's bytes, as "AB:CD:...".
Result<QString> certificateFingerprint(const QString& certificatePem);

// Eight letters.
QString randomPassphrase();

}  // namespace kestrune::app
