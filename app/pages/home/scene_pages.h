// The scenes: for one kind of network, which mode, server and configuration to use.
#pragma once

#include "app/models/selection_props.h"
#include "app/ui_kit/table_page.h"

namespace kestrune::app {

class App;

class SceneListPage : public TablePage {
 public:
  explicit SceneListPage(App& app);

 private:
  // Without an index it adds one.
  void editScene(std::optional<int> index);

  App& m_app;
  Binding<QList<SceneProps>> m_scenes;
};

}  // namespace kestrune::app
