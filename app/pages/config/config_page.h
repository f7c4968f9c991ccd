// One configuration file: the way to each of its sections, and to its whole text.
#pragma once

#include "app/pages/config/config_document.h"
#include "app/ui_kit/table_page.h"

namespace kestrune::app {

class App;

class ConfigPage : public TablePage {
 public:
  ConfigPage(App& app, const ConfigFileEntry& entry);

 private:
  ConfigDocument m_document;
};

}  // namespace kestrune::app
