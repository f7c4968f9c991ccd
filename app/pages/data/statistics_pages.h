// The running totals of traffic and connections, and the archive of those that were reset.
#pragma once

#include "app/shell/app.h"
#include "app/ui_kit/table_page.h"

namespace kestrune::app {

class StatisticsPage : public TablePage {
 public:
  explicit StatisticsPage(App& app);
};

}  // namespace kestrune::app
