// The user's own groups of servers, and simple mode, which draws on one of them.
#pragma once

#include "app/ui_kit/table_page.h"

namespace kestrune::app {

class App;

class GroupListPage : public TablePage {
 public:
  explicit GroupListPage(App& app);
};

}  // namespace kestrune::app
