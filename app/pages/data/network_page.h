// The machine's network as it was when the page opened, and how far away its DNS servers are.
#pragma once

#include "app/pages/data/model/network_info.h"
#include "app/shell/app.h"
#include "app/ui_kit/table_page.h"

namespace kestrune::app {

class NetworkPage : public Page {
 public:
  // Measures the name servers with `app.nameServerProbe`.
  explicit NetworkPage(App& app);

 private:
  Future<void> load();
  void addSections(const NetworkInfo& info);

  const AppState& m_state;
  const App::Probe m_probe;
  TableView* m_table = new TableView;
  Observable<bool> m_loading{true};
};

}  // namespace kestrune::app
