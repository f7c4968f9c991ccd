// The Data tab: the logs, all servers at once, the connections and the statistics.
#pragma once

#include "app/pages/data/model/node_transfer.h"
#include "app/shell/app.h"
#include "app/ui_kit/table_page.h"

namespace kestrune::app {

class DataTabPage : public TablePage {
 public:
  explicit DataTabPage(App& app);

 private:
  void addLogsSection();
  void addNodesSection();
  Future<void> importNodesFromFile();
  Future<void> exportNodes();
  Future<void> deleteAllNodesAfterConfirm();

  App& m_app;
  NodeTransfer m_nodes;
};

}  // namespace kestrune::app
