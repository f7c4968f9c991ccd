// The local proxy: its type, port and address, and the ways to sharing and the upstream proxy.
#pragma once

#include "app/ui_kit/table_page.h"

namespace kestrune::app {

class App;

class ProxiesSettingsPage : public TablePage {
 public:
  explicit ProxiesSettingsPage(App& app);
};

}  // namespace kestrune::app
