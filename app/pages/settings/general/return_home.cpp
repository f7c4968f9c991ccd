/*
 * Requests the tools page and then the dashboard, which therefore comes last.
 */
#include "app/pages/settings/general/return_home.h"

#include "app/shell/app.h"

namespace kestrune::app {

void returnHome(App& app) {
  emit app.mainPageRequested(PageLabel::tools);
  emit app.mainPageRequested(PageLabel::dashboard);
}

}  // namespace kestrune::app
