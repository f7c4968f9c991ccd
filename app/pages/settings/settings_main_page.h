// The first page of the Settings tab: a row for each area of the settings.
#pragma once

#include "app/ui_kit/table_page.h"

namespace kestrune::app {

class App;

class SettingsMainPage : public TablePage {
 public:
  explicit SettingsMainPage(App& app);
};

}  // namespace kestrune::app
