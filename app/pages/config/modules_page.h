// The modules: downloaded or written, switched on and off, ordered and deleted.
#pragma once

#include <QSet>

#include "app/config_compile/modules_store.h"
#include "app/ui_kit/table_page.h"

namespace kestrune::app {

class App;

class ModulesPage : public TablePage {
 public:
  explicit ModulesPage(App& app);

 private:
  void addRow(TableSection& rows, const ConfigModule& module, int index);
  void showActions(const ConfigModule& module);
  void editText(const ConfigModule& module);
  void writeNew();
  void updateAll();
  void switchModules(const QSet<QString>& ids, bool enabled);
  void remove(const QSet<QString>& ids);

  App& m_app;
  Observable<bool> m_editing;
  Observable<QSet<QString>> m_selected;
};

}  // namespace kestrune::app
