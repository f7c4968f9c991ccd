// Puts the tunnel's settings, or all of them, back to their defaults. Profiles and files stay.
#pragma once

#include "app/ui_kit/table_page.h"

namespace kestrune::app {

class App;

class ResetPage : public TablePage {
 public:
  explicit ResetPage(App& app);
};

}  // namespace kestrune::app
