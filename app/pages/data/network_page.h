// The machine's network as it was when the page opened, and how far away its DNS servers are.
#pragma once

#include "app/delay_probe/delay_probe.h"
#include "app/pages/data/model/network_info.h"
#include "app/shell/app.h"
#include "app/ui_kit/table_page.h"

namespace kestrune::app {

class NetworkPage : public Page {
 public:
  using Probe = std::function<Future<int>(QObject* context, QString address)>;

  // Without a probe, the one that setNameServerProbe() gave.
  explicit NetworkPage(App& app, Probe probe = {});

 private:
  Future<void> load();
  void addSections(const NetworkInfo& info);

  const AppState& m_state;
  const Probe m_probe;
  TableView* m_table = new TableView;
  Observable<bool> m_loading{true};
};

// How the pages opened from now on measure a name server, for as long as `context` lives; before
// and after that, by `latencyOfHost`. Tests give a probe that stays on loopback.
void setNameServerProbe(QObject* context, NetworkPage::Probe probe);

}  // namespace kestrune::app
