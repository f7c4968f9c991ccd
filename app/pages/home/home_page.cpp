#include "app/pages/home/home_page.h"

#include <QScrollBar>

#include "app/pages/home/connectivity_test_page.h"
#include "app/pages/home/fold_chooser_page.h"
#include "app/pages/home/proxy_groups_page.h"
#include "app/pages/home/routing_page.h"
#include "app/pages/home/server_actions.h"
#include "app/pages/home/server_editor_page.h"
#include "app/shell/app.h"
#include "app/state/coroutine.h"
#include "app/ui_kit/indicators.h"
#include "app/ui_kit/sharing.h"
#include "app/ui_kit/sliding_views.h"
#include "app/ui_kit/ui_kit.h"

namespace kestrune::app {
namespace {

constexpr std::chrono::milliseconds kShortestPending{400};
constexpr QColor kToolbarGrey(0x78, 0x78, 0x78);

Icon iconOf(ConnectivityTestMethod method) {
  if (method == ConnectivityTestMethod::tcp) return Icon::tcircle;
  return method == ConnectivityTestMethod::icmp ? Icon::icircle : Icon::ccircle;
}

}  // namespace

HomePage::HomePage(App& app) : Page({}), m_app(app), m_catalogue(app.state, app.paths) {
  m_panel = new PullDownPanel(
      m_list, [&app] { return proxyGroupsView(app); }, [this] { return !m_editing.get(); },
      [this] { openProxyGroupsPage(); });
  setBody(m_panel);
  buildBar();
  m_list->setItems([this] { return listItems(); });
  m_list->onReorder([this](int from, int to) { reorder(from, to); });
  connect(m_list->verticalScrollBar(), &QScrollBar::valueChanged, this,
          [this](int offset) { m_switchScrolledAway.set(offset >= 120); });
}

void HomePage::buildBar() {
  bar().setTitle([this] {
    if (m_editing.get()) return QString();
    if (m_panel->openFraction().get() >= 0.08) return AppStrings::proxyGroups();
    return m_switchScrolledAway.get() && m_app.state.isStart.get() ? connectionStatusText()
                                                                   : AppStrings::appTitle();
  });

  const auto browsing = [this] { return !m_editing.get(); };
  bar()
      .addLeadingAction("home_scan", Icon::scan, AppStrings::scanQrCode(),
                        [this] { importFromQrImage(m_app); })
      .visibleWhen(browsing);
  bar()
      .addAction("home_paste", Icon::paste, AppStrings::paste(),
                 [this] { importLinkText(m_app, clipboardText()); })
      .visibleWhen(
          [this] { return !m_editing.get() && !m_app.state.appSetting->clipboardImportEnabled; });
  bar()
      .addAction("home_add", Icon::add, AppStrings::addServer(), [this] { openAddNodePage(); })
      .visibleWhen(browsing);

  const auto addEditAction = [this](const QString& key, const QString& label, Callback action) {
    bar()
        .addLeadingTextAction(key, label, std::move(action))
        .visibleWhen(m_editing)
        .enabledWhen([this] { return !m_selection->isEmpty(); });
  };
  addEditAction("home_delete", AppStrings::delete_(), [this] { deleteSelection(); });
  addEditAction("home_copy", AppStrings::copy(), [this] {
    reportUsageEvent("首页", "复制节点");
    copyNodeLinks(nodesOf(selectedMembers(m_selection.get(), entries(), true)));
  });
  addEditAction("home_collapse", AppStrings::collapse(), [this] { foldSelection(); });
  bar()
      .addTextAction("home_done", AppStrings::done(), [this] { setEditMode(false); })
      .visibleWhen(m_editing);
}

QWidget* HomePage::buildHeader() {
  const AppState& state = m_app.state;
  auto* header = new QWidget;
  auto* column = new Column(header);
  auto* rows = new TableSection;
  column->addWidget(rows);

  const auto isOn = [this] { return m_pendingConnection->value_or(m_app.state.isStart.get()); };
  rows->row("home_vpn_switch", [this] { return connectionStatusText(); })
      .rowHeight(52)
      .icon([&state] { return state.isStart.get() ? Icon::navvornal : Icon::vornal; })
      .toggle(isOn, [this](bool on) { toggleConnection(on); })
      .setObjectName("home_status");
  rows->findChild<QWidget*>("home_vpn_switch")->setAccessibleName(AppStrings::connectVpn());
  rows->row("home_routing", AppStrings::globalRouting())
      .icon(Icon::helm)
      .detail([&state] {
        return state.appSetting->sceneEnabled ? AppStrings::routingScene()
                                              : routingModeLabel(state.patchDrovakConfig->mode);
      })
      .reports("首页", "全局路由")
      .opens<GlobalRoutingPage>(m_app);

  auto* spinner = new Spinner;
  spinner->setObjectName("home_connectivity_spinner");
  auto* method = new PlainButton(
      "home_connectivity_method", [&state] { return iconOf(state.appSetting->connectivityMethod); },
      [this] { push(new ConnectivityTestPage(m_app)); });
  rows->row("home_connectivity", AppStrings::connectivityTest())
      .icon(Icon::gauge)
      .trailing(spinner)
      .trailing(&method->iconSize(21).padding(2, 10).tooltip(AppStrings::delayTestMethod()))
      .reports("首页", "连通性测试")
      .onTap([this] { runConnectivityTest(); });
  showWhen(spinner, m_testing);
  column->addWidget(buildToolbar());

  auto* firstStep = new TableSection({}, AppStrings::defaultServerTip());
  column->addWidget(firstStep);
  firstStep->topGap(0).centerFooter().visibleWhen([&state] { return state.profiles->isEmpty(); });
  firstStep->row("home_add_server", AppStrings::addServer())
      .icon(Icon::addCircle)
      .chevron()
      .onTap([this] { openAddNodePage(); });
  return header;
}

QWidget* HomePage::buildToolbar() {
  auto* toolbar = new QWidget;
  auto* layout = new QHBoxLayout(toolbar);
  layout->setContentsMargins(0, 8, 10, 4);
  layout->setSpacing(2);
  layout->addStretch();
  const auto add = [layout](const QString& key, Live<Icon> icon, const QString& tooltip,
                            Callback action) -> PlainButton& {
    auto* button = new PlainButton(key, std::move(icon), std::move(action));
    layout->addWidget(button);
    return button->iconSize(19)
        .padding(7)
        .color([] { return theme().isDark() ? QColor(0xA0A0A0) : kToolbarGrey; })
        .tooltip(tooltip);
  };
  add("home_groups", Icon::signpost, AppStrings::proxyGroups(), [this] {
    reportUsageEvent("首页", "打开分组");
    openProxyGroupsPage();
  });
  add("home_update", Icon::refresh, AppStrings::urlSchemeUpdateSubs(), [this] {
    updateSubscriptions();
  }).spinningWhen(m_updating);
  add(
      "home_edit", [this] { return m_editing.get() ? Icon::close : Icon::more; },
      AppStrings::edit(), [this] { setEditMode(!m_editing.get()); });
  return toolbar;
}

QString HomePage::connectionStatusText() const {
  if (m_pendingConnection.get())
    return *m_pendingConnection.get() ? AppStrings::connecting() : AppStrings::disconnecting();
  if (!m_app.state.isStart.get()) return AppStrings::notConnected();
  return m_defaultServer->isEmpty() ? AppStrings::connected() : m_defaultServer.get();
}

Future<void> HomePage::toggleConnection(bool on) {
  reportUsageEvent("首页", on ? "开启连接" : "关闭连接");
  if (on && !m_app.state.isStart.peek() && entries().isEmpty()) {
    const bool confirmed = AWAIT(
        showAlert(AppStrings::emptyNodesEnableVpn(), {.confirmText = AppStrings::connectVpn()}));
    if (!confirmed) co_return {};
  }
  const int toggle = ++m_latestToggle;
  m_pendingConnection.set(on);
  // A start that fails tells why by itself, and leaves the switch off.
  [[maybe_unused]] const Status outcome = AWAIT_RESULT(whenAll(
      {m_app.setup.updateStatus(on, on && !m_app.state.init.peek()), delay(kShortestPending)}));
  if (toggle == m_latestToggle) m_pendingConnection.set(std::nullopt);
  co_return {};
}

Future<void> HomePage::runConnectivityTest() {
  if (m_testing.peek()) co_return {};
  QList<Node> nodes;
  for (const Profile& profile : m_app.state.profiles.peek())
    nodes += m_catalogue.nodesOf(profile.id);
  if (nodes.isEmpty()) {
    showResultHud(AppStrings::noServerNodesToPing());
    co_return {};
  }
  m_testing.set(true);
  const Status outcome = AWAIT_RESULT(testNodeDelays(m_app, nodes));
  m_testing.set(false);
  co_return outcome;
}

Future<void> HomePage::updateSubscriptions() {
  reportUsageEvent("首页", "更新订阅");
  if (m_updating.peek()) return {};
  m_updating.set(true);
  return refreshAllSubscriptions(m_app).onDone(this, [this] { m_updating.set(false); });
}

void HomePage::openAddNodePage() {
  reportUsageEvent("首页", "添加节点");
  push(new ServerEditorPage(m_app));
}

void HomePage::openProxyGroupsPage() {
  if (isCurrent().peek()) push(proxyGroupsPage(m_app));
  m_panel->reset();
}

void HomePage::setEditMode(bool editing) {
  reportUsageEvent("首页", editing ? "进入编辑" : "完成编辑");
  m_editing.set(editing);
  m_selection.set({});
}

// A marked fold is dissolved. What it held stays.
void HomePage::deleteSelection() {
  reportUsageEvent("首页", "删除节点");
  const HomeSelection marked = m_selection.peek();
  deleteServers(m_app, selectedMembers(marked, entries(), false), true)
      .then(this, [this, marked](bool deleted) {
        if (!deleted) return;
        QList<HomeFold> folds = m_app.state.appSetting->homeFolds;
        folds.removeIf(
            [&](const HomeFold& fold) { return marked.entries.contains("fold_" + fold.id); });
        saveHomeFolds(m_app.state, folds);
        setEditMode(false);
      });
}

void HomePage::foldSelection() {
  reportUsageEvent("首页", "添加分组");
  const QList<HomeFoldMember> members = selectedMembers(m_selection.peek(), entries(), false);
  if (!members.isEmpty())
    push(new FoldChooserPage(m_app.state, members, [this] { setEditMode(false); }));
}

}  // namespace kestrune::app
