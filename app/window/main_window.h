// The app's one window. It dresses in the user's theme and language, remembers its place, shows
// what the logic below has to tell, and decides what closing means. It starts hidden.
#pragma once

#include <memory>

#include "app/desktop/system_proxy_manager.h"
#include "app/ui_kit/stage.h"

namespace kestrune::app {

class App;
class RootView;
class Tray;

// The title, icon, default size and smallest size.
void dressAsAppWindow(QWidget& window);

class MainWindow : public Stage {
 public:
  // `exit` ends the process, once quitting has run its course or has taken three seconds.
  MainWindow(App& app, Callback exit);
  ~MainWindow() override;

  // The window that `widget` is in; null for a page that a test shows on its own.
  static MainWindow* of(const QWidget* widget) {
    return dynamic_cast<MainWindow*>(widget->window());
  }

  // Shows the window, unless the user wants a silent launch.
  void launch();
  void showMainWindow();
  // Where there is no tray to come back from, it minimises.
  void hideWindowToTray();
  void toggleWindowVisibility();
  // Goes to the tab's first page, closing whatever lies over it.
  void showMainPage(PageLabel label);

  // Saves the settings, clears the system proxy and stops the core. Later calls join the first.
  void quitApp(bool saveSettings = true);
  // The window's close: quits where that is allowed and the app does not run on in the tray, and
  // otherwise hides the window there once the settings are saved.
  void handleCloseRequest(bool quitAllowed);

  Tray& tray() { return *m_tray; }

 protected:
  bool event(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void followTheme();
  void connectNotices();
  void buildContent();
  void restoreWindowGeometry();
  void noteGeometry();

  App& m_app;
  Callback m_exit;
  RootView* m_root = nullptr;
  SystemProxyManager m_systemProxy;
  std::unique_ptr<Tray> m_tray;
  bool m_quitting = false;
};

}  // namespace kestrune::app
