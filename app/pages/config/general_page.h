// The General section of a configuration file. Every change is saved at once.
#pragma once

#include "app/ui_kit/table_page.h"

namespace kestrune::app {

class App;
class ConfigDocument;

class GeneralPage : public TablePage {
 public:
  GeneralPage(App& app, ConfigDocument& document);
};

// A row for each item, with a button that removes it, and then a row that adds more.
void addItemList(TableSection& rows, const QString& key, Binding<QStringList> items);

}  // namespace kestrune::app
