// The first page of the Config tab: the configuration files, and the ways to add one.
#pragma once

#include "app/config_compile/config_file_store.h"
#include "app/ui_kit/table_page.h"

namespace kestrune::app {

class App;

class ConfigListPage : public TablePage {
 public:
  explicit ConfigListPage(App& app);

 private:
  void addRow(TableSection& rows, const ConfigFileEntry& entry);
  void showActions(const ConfigFileEntry& entry);
  void editText(const ConfigFileEntry& entry);
  void rename(const ConfigFileEntry& entry);
  void remove(const ConfigFileEntry& entry);
  void download();
  void importFile();
  void restoreDefault();
  Future<void> deleteDefaultConfProfiles();

  App& m_app;
};

}  // namespace kestrune::app
