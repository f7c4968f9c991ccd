// The MITM section of a configuration file, and the way to the certificate authority.
#pragma once

#include "app/ui_kit/table_page.h"

namespace kestrune::app {

class App;
class ConfigDocument;

class HttpsDecryptionPage : public TablePage {
 public:
  HttpsDecryptionPage(App& app, ConfigDocument& document);

 private:
  void ensureCaPassphrase(App& app);

  Observable<QString> m_passphrase;
};

}  // namespace kestrune::app
