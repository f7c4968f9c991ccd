// When the app switches itself on and off.
#pragma once

#include "app/ui_kit/table_page.h"

namespace kestrune::app {

class App;

class ConnectOnDemandPage : public TablePage {
 public:
  explicit ConnectOnDemandPage(App& app);
};

}  // namespace kestrune::app
