// How traffic is routed as a whole: by one mode, or by the scene that fits the network.
#pragma once

#include "app/models/enums.h"
#include "app/ui_kit/table_page.h"

namespace kestrune::app {

class App;

class GlobalRoutingPage : public TablePage {
 public:
  explicit GlobalRoutingPage(App& app);
};

QString routingModeLabel(Mode mode);

}  // namespace kestrune::app
