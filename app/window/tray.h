// The icon in the notification area, and its menu, which mirrors the app's state.
#pragma once

#include <QMenu>
#include <QSystemTrayIcon>

#include "app/models/app_state.h"

namespace kestrune::app {

class App;
class MainWindow;

class Tray : public QObject {
 public:
  Tray(App& app, MainWindow& window);

  static bool isAvailable() { return QSystemTrayIcon::isSystemTrayAvailable(); }

  // From now on the menu offers nothing but quitting.
  void setForcedUpdatePending() { m_forcedUpdatePending.set(true); }
  void remove() { m_icon.hide(); }

  QMenu& menu() { return m_menu; }

 private:
  void rebuild();
  void addRoutingMenu(const TrayState& state);
  void addServerMenu(const TrayState& state, const QList<Proxy>& nodes, const QString& serverName);
  void showSpeeds();
  // A click reports the usage event, and then runs `action`.
  QAction* addEntry(QMenu& menu, const QString& label, const QString& usage,
                    std::function<void()> action, std::optional<bool> ticked = std::nullopt);

  App& m_app;
  MainWindow& m_window;
  Observable<bool> m_forcedUpdatePending;
  QMenu m_menu;
  QSystemTrayIcon m_icon;
  QPointer<QAction> m_upload;
  QPointer<QAction> m_download;
};

}  // namespace kestrune::app
