// The first tab: the switch, the routing mode, the connectivity test, and the user's servers.
#pragma once

#include "app/pages/home/model/home_entries.h"
#include "app/pages/home/model/node_catalogue.h"
#include "app/ui_kit/list_view.h"
#include "app/ui_kit/page.h"

namespace kestrune::app {

class App;
class PullDownPanel;
class TableCell;

class HomePage : public Page {
 public:
  explicit HomePage(App& app);

 private:
  // home_page.cpp: the bar, the header and their actions.
  void buildBar();
  QWidget* buildHeader();
  QWidget* buildToolbar();
  QString connectionStatusText() const;
  Future<void> toggleConnection(bool on);
  Future<void> runConnectivityTest();
  Future<void> updateSubscriptions();
  void openAddNodePage();
  void openProxyGroupsPage();
  void setEditMode(bool editing);
  void deleteSelection();
  void foldSelection();

  // home_list.cpp: the entries.
  QList<HomeEntry> entries() const;
  QList<Node> nodesOf(const QList<HomeFoldMember>& members) const;
  QList<Node> nodesOf(const HomeEntry& entry) const;
  QString defaultServerName() const;
  std::vector<ListItem> listItems();
  QWidget* buildEntryRow(const HomeEntry& entry, int index);
  QWidget* buildNodeRow(const QString& key, const Node& node);
  void openNode(const Node& node);
  void renameFold(const QString& id);
  void deleteFold(const QString& id);
  void reorder(int from, int to);

  App& m_app;
  NodeCatalogue m_catalogue;
  ListView* m_list = new ListView("home_list");
  PullDownPanel* m_panel;
  Observable<bool> m_editing;
  Observable<HomeSelection> m_selection;
  Observable<QSet<QString>> m_collapsed;  // by entry key
  Observable<bool> m_switchScrolledAway;
  // What the switch shows until the connection has followed.
  Observable<std::optional<bool>> m_pendingConnection;
  int m_latestToggle = 0;
  Observable<bool> m_testing;
  Observable<bool> m_updating;
  Derived<QString> m_defaultServer{[this] { return defaultServerName(); }};
};

}  // namespace kestrune::app
