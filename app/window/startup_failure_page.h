// All that shows when the app cannot start. Its texts are English: the language is a setting, and
// the settings may be what failed.
#pragma once

#include "app/ui_kit/table_page.h"
#include "base/error.h"

namespace kestrune::app {

class StartupFailurePage : public TablePage {
 public:
  explicit StartupFailurePage(const Error& error);
};

}  // namespace kestrune::app
