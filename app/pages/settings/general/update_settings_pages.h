// When configuration files, modules and the geo databases are updated in the background.
#pragma once

#include "app/ui_kit/table_page.h"

namespace kestrune::app {

class App;

enum class UpdateSettingsKind { config, module };

class UpdateSettingsPage : public TablePage {
 public:
  UpdateSettingsPage(App& app, UpdateSettingsKind kind);
};

class GeoLiteDatabasePage : public TablePage {
 public:
  explicit GeoLiteDatabasePage(App& app);
};

}  // namespace kestrune::app
