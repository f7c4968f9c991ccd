// Every field of one connection, as it was when the page opened.
#pragma once

#include "app/models/core_records.h"
#include "app/ui_kit/table_page.h"

namespace kestrune::app {

class ConnectionDetailPage : public TablePage {
 public:
  explicit ConnectionDetailPage(const TrackerInfo& connection);
};

}  // namespace kestrune::app
