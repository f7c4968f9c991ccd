// The app's look: light or dark, the traditional style and the colours.
#pragma once

#include "app/ui_kit/table_page.h"

namespace kestrune::app {

class App;

class AppearancePage : public TablePage {
 public:
  explicit AppearancePage(App& app);
};

// The link that sets all colours to what they are under these overrides.
QString buildColorSchemeLink(const ColorMap& overrides, bool dark);

}  // namespace kestrune::app
