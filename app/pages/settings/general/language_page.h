// The choice of the app's language.
#pragma once

#include "app/ui_kit/table_page.h"

namespace kestrune::app {

class App;

class LanguagePage : public TablePage {
 public:
  explicit LanguagePage(App& app);
};

// "Default" for none, else the language's own name for itself.
QString languageLabelOf(const std::optional<QString>& locale);

}  // namespace kestrune::app
