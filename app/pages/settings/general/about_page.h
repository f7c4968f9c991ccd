// The version, the ways to reach us, the app's links and the acknowledgements.
#pragma once

#include "app/ui_kit/table_page.h"

namespace kestrune::app {

class App;

class AboutPage : public TablePage {
 public:
  explicit AboutPage(App& app);
};

}  // namespace kestrune::app
