// Test messages, and clearing what is stored.
#pragma once

#include "app/ui_kit/table_page.h"

namespace kestrune::app {

class App;

class DeveloperPage : public TablePage {
 public:
  explicit DeveloperPage(App& app);
};

}  // namespace kestrune::app
