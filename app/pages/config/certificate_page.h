// The certificate authority: generated or pasted, installed, exported and deleted.
#pragma once

#include "app/config_compile/ca_store.h"
#include "app/ui_kit/table_page.h"

namespace kestrune::app {

class App;

class CertificatePage : public TablePage {
 public:
  // `passphrase` protects the PKCS #12 export; when it is empty the authority's own does.
  CertificatePage(App& app, const QString& passphrase);

 private:
  void addDetails(const CaCertificate& ca);
  // Runs `change` on a worker, then shows what the store holds.
  Future<void> changeStore(std::function<Status(const CaStore&)> change);
  // Asks first if there is an authority to lose.
  void replace(Callback store);
  void generate();
  void paste();
  void install(const CaCertificate& ca);
  void exportBundle(CaCertificate ca);

  App& m_app;
  QString m_passphrase;
  Observable<std::optional<CaCertificate>> m_ca;
};

}  // namespace kestrune::app
