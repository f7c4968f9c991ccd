// While it is open, other devices on the network can upload configuration files.
#pragma once

#include "app/ui_kit/table_page.h"

namespace kestrune::app {

class App;

class WifiUploadPage : public TablePage {
 public:
  explicit WifiUploadPage(App& app);

 private:
  Observable<QString> m_link;
  Observable<QString> m_error;
  Observable<QStringList> m_received;
};

// The IPv4 address under which other devices reach this one; empty when it has none.
Future<QString> lanAddress(App& app);

}  // namespace kestrune::app
