// When and how subscriptions are updated.
#pragma once

#include "app/ui_kit/table_page.h"

namespace kestrune::app {

class App;

class SubscriptionSettingsPage : public TablePage {
 public:
  explicit SubscriptionSettingsPage(App& app);
};

}  // namespace kestrune::app
