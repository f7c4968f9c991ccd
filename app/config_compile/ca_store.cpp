#include "app/config_compile/ca_store.h"

#include "app/config_compile/store_file.h"
#include "app/models/qt_codecs.h"
#include "base/json.h"
#include "platform/secrets.h"

namespace kestrune::app {

Result<CaCertificate> CaStore::read() const {
  const auto reveal = [this](const QString& stored) {
    return platform::RevealSecret(toPath(m_paths.support), stored.toStdString());
  };
  const Value json = TRY(readJsonStore(caJsonFile()));
  if (!json.IsMap()) return Fail(kErrNotExist);
  const QString storedKey = TRY(readTextFile(caKeyFile()));
  const std::string key = TRY(reveal(storedKey));
  const std::string passphrase = TRY(reveal(storedText(json["passphrase"])));

  CaCertificate ca;
  ca.name = storedText(json["name"]);
  ca.createdAt = storedDate(json["createdAt"]);
  ca.certificatePem = TRY(readTextFile(caCertFile()));
  ca.privateKeyPem = toQString(key);
  ca.passphrase = toQString(passphrase);
  ca.fingerprint = storedText(json["fingerprint"]);
  if (ca.fingerprint.isEmpty()) ca.fingerprint = TRY(certificateFingerprint(ca.certificatePem));
  return ca;
}

std::optional<CaCertificate> CaStore::loadCa() const {
  const Result<CaCertificate> ca = read();
  return ca ? std::optional(*ca) : std::nullopt;
}

Status CaStore::saveCa(const CaCertificate& ca) const {
  const auto protect = [this](const QString& secret) {
    return platform::ProtectSecret(toPath(m_paths.support), secret.toStdString());
  };
  const std::string key = TRY(protect(ca.privateKeyPem));
  const std::string passphrase = TRY(protect(ca.passphrase));
  const Value json = ValueMap{{"name", toValue(ca.name)},
                              {"createdAt", Encode(ca.createdAt)},
                              {"fingerprint", toValue(ca.fingerprint)},
                              {"passphrase", passphrase}};
  // The key must never be left beside a certificate that it does not belong to.
  return writeFilesTogether({{caCertFile(), ca.certificatePem.toStdString()},
                             {caKeyFile(), key},
                             {caJsonFile(), ToJson(json)}});
}

Status CaStore::deleteCa() const {
  for (const QString& path : {caKeyFile(), caCertFile(), caJsonFile()}) TRY(deleteIfExists(path));
  return {};
}

Result<std::optional<CaCertificate>> CaStore::ensureCaPassphrase() const {
  std::optional<CaCertificate> ca = loadCa();
  if (ca && ca->passphrase.trimmed().isEmpty()) {
    ca->passphrase = randomPassphrase();
    TRY(saveCa(*ca));
  }
  return ca;
}

}  // namespace kestrune::app
