/*
 * Builds the tray menu from a snapshot of the app's state, and builds it anew whenever that state,
 * the language or the forced-update flag changes. Rebuilds are posted to the event loop and
 * replace every entry. Only the two speed lines are also refreshed in place, each time the menu
 * opens. Entries never change their own ticks: a click calls into the app, and the tick waits for
 * the rebuild that follows a change of state.
 */
#include "app/window/tray.h"

#include <QTimer>

#include "app/l10n/app_strings.h"
#include "app/l10n/languages.h"
#include "app/models/usage_events.h"
#include "app/pages/home/routing_page.h"
#include "app/pages/home/server_actions.h"
#include "app/shell/app.h"
#include "app/state/qt_text.h"
#include "app/window/main_window.h"

namespace kestrune::app {
namespace {

// A server's name comes from a subscription and may run to megabytes, which a menu lays out whole
// each time it opens; no real name nears this. A menu takes "&" for the mark of a shortcut.
constexpr qsizetype kLongestMenuText = 64;

QString asMenuText(const QString& text) {
  // Cut first and escaped second, so that a doubled "&" is never split; the result may therefore
  // exceed the limit. A tab is replaced because a menu shows what follows it in the shortcut
  // column.
  return shortened(text, kLongestMenuText).replace('&', "&&").replace('\t', ' ');
}

// The selection saved for the global group counts only while a node still bears that name, as it
// can outlive the node. Next comes the group's own current choice, then the first node, and a
// general word when there are none.
QString trayServerName(const TrayState& state, const QList<Proxy>& nodes) {
  if (const Group* global = findGroup(state.groups, kGlobalGroup)) {
    const QString selected = state.selectedMap.value(kGlobalGroup);
    if (std::any_of(nodes.begin(), nodes.end(),
                    [&](const Proxy& node) { return node.name == selected; }))
      return selected;
    if (!global->now.value_or("").isEmpty()) return *global->now;
  }
  return nodes.isEmpty() ? AppStrings::server() : nodes.first().name;
}

QString formatTraySpeed(qint64 bytesPerSecond, bool withArrow, const QString& arrow) {
  // 1536 bytes give "1.5K/s", or "▲ 1.50K/s" with the arrow.
  const QString amount =
      QString::number(static_cast<double>(bytesPerSecond) / 1024, 'f', withArrow ? 2 : 1) + "K/s";
  return withArrow ? arrow + ' ' + amount : amount;
}

}  // namespace

Tray::Tray(App& app, MainWindow& window)
    : m_app(app), m_window(window), m_icon(window.windowIcon()) {
  m_icon.setToolTip("Kestrune");
  m_icon.setContextMenu(&m_menu);
  connect(&m_icon, &QSystemTrayIcon::activated, this,
          [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger) m_window.showMainWindow();
          });
  connect(&m_menu, &QMenu::aboutToShow, this, &Tray::showSpeeds);

  // Later, since the change may come from one of the entries that are replaced.
  const auto rebuildSoon = [this] { QTimer::singleShot(0, this, &Tray::rebuild); };
  app.state.trayState.watch(this, rebuildSoon);
  m_forcedUpdatePending.listen(this, rebuildSoon);
  onLanguageChanged(this, rebuildSoon);
  // With the icon as its context, the posted call lapses if the icon is gone by then.
  QTimer::singleShot(0, &m_icon, &QSystemTrayIcon::show);
}

QAction* Tray::addEntry(QMenu& menu, const QString& label, const QString& usage,
                        std::function<void()> action, std::optional<bool> ticked) {
  QAction* entry = menu.addAction(asMenuText(label));
  // An entry without a tick state is a plain one; for a checkable one Qt flips the tick before
  // `triggered` is heard.
  entry->setCheckable(ticked.has_value());
  entry->setChecked(ticked.value_or(false));
  connect(entry, &QAction::triggered, this, [=] {
    entry->setChecked(ticked.value_or(false));  // the tick follows the state, not the click
    reportUsageEvent("托盘", usage);
    action();
  });
  return entry;
}

void Tray::rebuild() {
  // clear() deletes the actions the menu owns but not its submenus, which are child widgets and
  // would pile up with each rebuild.
  qDeleteAll(m_menu.findChildren<QMenu*>(Qt::FindDirectChildrenOnly));
  m_menu.clear();
  if (m_forcedUpdatePending.get()) {
    m_menu.addAction(AppStrings::newVersionFound())->setEnabled(false);
  } else {
    // One copy serves the whole rebuild, so the labels, the ticks and the server name agree with
    // each other.
    const TrayState state = m_app.state.trayState.get();
    const QList<Proxy> nodes = collectNodeNames(state.groups);
    const QString serverName = trayServerName(state, nodes);
    addEntry(m_menu, AppStrings::menuBarOpen("Kestrune"), "打开窗口",
             [this] { m_window.showMainWindow(); });
    // The label tells the present state, while the usage name tells what the click is about to do.
    addEntry(
        m_menu,
        state.isStart ? AppStrings::menuBarConnected(serverName) : AppStrings::notConnected(),
        state.isStart ? "关闭连接" : "开启连接", [this] { m_app.setup.toggleConnection(); },
        state.isStart);
    m_menu.addSeparator();
    addRoutingMenu(state);
    addServerMenu(state, nodes, serverName);
    addEntry(m_menu, AppStrings::connectivityTest(), "连通性测试",
             [this] { m_app.proxies.testAllProxyDelays(); });
    m_menu.addSeparator();
    // No rebuild is needed for this setting: showSpeeds reads it at the next opening.
    addEntry(m_menu, AppStrings::menuBarSwitchSpeed(), "切换速度显示", [this] {
      m_app.state.appSetting.update(
          [](AppSettingProps& settings) { settings.showTrayTitle = !settings.showTrayTitle; });
    });
    // Disabled because they only show values; their text comes from showSpeeds.
    for (QPointer<QAction>* line : {&m_upload, &m_download}) {
      *line = m_menu.addAction(QString());
      (*line)->setEnabled(false);
    }
    showSpeeds();
  }
  m_menu.addSeparator();
  addEntry(m_menu, AppStrings::menuBarQuit(), "退出", [this] { m_window.quitApp(); });
}

void Tray::addRoutingMenu(const TrayState& state) {
  const Binding<bool> byScene = m_app.state.appSetting.field(&AppSettingProps::sceneEnabled);
  QMenu* menu = m_menu.addMenu(
      AppStrings::globalRouting() + ": " +
      (state.sceneEnabled ? AppStrings::routingScene() : routingModeLabel(state.mode)));
  // While scenes are enabled no mode is ticked, although state.mode still holds one.
  for (Mode mode : enumValues<Mode>()) {
    addEntry(
        *menu, routingModeLabel(mode), "切换路由-" + enumName(mode),
        [=, this] { switchRouting(m_app, mode); }, !state.sceneEnabled && state.mode == mode);
  }
  addEntry(
      *menu, AppStrings::routingScene(), "切换场景", [byScene] { byScene.set(true); },
      state.sceneEnabled);
}

void Tray::addServerMenu(const TrayState& state, const QList<Proxy>& nodes,
                         const QString& serverName) {
  QMenu* menu = m_menu.addMenu(asMenuText(AppStrings::menuBarServer(serverName)));
  // Remains as the only entry when there are no nodes; otherwise `fill` clears it away.
  menu->addAction(AppStrings::menuBarNoServer())->setEnabled(false);
  if (nodes.isEmpty()) return;
  // The nodes were collected from these groups, so past the return above there is a first group.
  const QString group =
      findGroup(state.groups, kGlobalGroup) != nullptr ? kGlobalGroup : state.groups.first().name;
  // Filled when it is first opened: there may be thousands.
  const auto fill = [=, this] {
    menu->clear();
    for (const Proxy& node : nodes) {
      addEntry(
          *menu, node.name, "选择节点",
          [=, this, name = node.name] { m_app.proxies.selectShownProxy(group, name); },
          node.name == serverName);
    }
  };
  // The lambda holds copies of the nodes and names, because it runs long after this call has
  // returned. It fills the menu once; later changes come with a new submenu.
  connect(menu, &QMenu::aboutToShow, this, fill, Qt::SingleShotConnection);
}

void Tray::showSpeeds() {
  // The QPointers become empty when clear() deletes the lines, and stay so in the forced-update
  // menu, which has none.
  if (!m_upload) return;
  const auto& samples = m_app.state.traffics.peek();
  const Traffic latest = samples.items().isEmpty() ? Traffic() : samples.items().last();
  const bool withArrows = m_app.state.appSetting.peek().showTrayTitle;
  m_upload->setText(formatTraySpeed(latest.up, withArrows, "▲"));
  m_download->setText(formatTraySpeed(latest.down, withArrows, "▼"));
}

}  // namespace kestrune::app
