// The outside components that we use, and their licences. collect_licenses.py has the lists.
#pragma once

#include "app/ui_kit/table_page.h"

namespace kestrune::app {

class AcknowledgementsPage : public TablePage {
 public:
  // `list` is "app", "core" or "toolkit".
  AcknowledgementsPage(const QString& list, const QString& footer);
};

}  // namespace kestrune::app
