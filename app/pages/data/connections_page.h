// The core's open connections, to be searched, looked into and closed.
#pragma once

#include "app/core_link/connections_poller.h"
#include "app/shell/app.h"
#include "app/ui_kit/page.h"

namespace kestrune::app {

class ConnectionsPage : public Page {
 public:
  explicit ConnectionsPage(App& app);

 private:
  QStringList filteredIds() const;
  // Blank once the connection has ended.
  TrackerInfo connection(const QString& id) const;
  QWidget* makeRow(const QString& id);
  QWidget* makeChainChips(const QStringList& chains);
  void refreshAfter(const Future<void>& closing);

  const Readable<ViewMode>& m_viewMode;
  CoreApi& m_core;
  ConnectionsPoller m_poller;
  Derived<QStringList> m_shownIds{[this] { return filteredIds(); }};
};

}  // namespace kestrune::app
