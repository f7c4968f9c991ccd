// The logging switches, and the way to what the machine's network looks like.
#pragma once

#include "app/ui_kit/table_page.h"

namespace kestrune::app {

class App;

class DiagnosticsPage : public TablePage {
 public:
  explicit DiagnosticsPage(App& app);
};

}  // namespace kestrune::app
