// Keeps the one certificate authority, in the folder "ca". Its key and passphrase are written so
// that only this user can read them back. The calls block.
#pragma once

#include "app/config_compile/ca_certificate.h"
#include "app/models/app_paths.h"

namespace kestrune::app {

class CaStore {
 public:
  explicit CaStore(const AppPaths& paths) : m_paths(paths) {}

  // Nothing for a store that is missing, partial or unreadable.
  std::optional<CaCertificate> loadCa() const;
  Status saveCa(const CaCertificate& ca) const;
  Status deleteCa() const;

  // The stored authority, which is given a passphrase if it has none.
  Result<std::optional<CaCertificate>> ensureCaPassphrase() const;

  QString caCertFile() const { return m_paths.inSupport("ca/ca_cert.pem"); }

 private:
  QString caKeyFile() const { return m_paths.inSupport("ca/ca_key.pem"); }
  QString caJsonFile() const { return m_paths.inSupport("ca/ca.json"); }
  Result<CaCertificate> read() const;

  AppPaths m_paths;
};

}  // namespace kestrune::app
