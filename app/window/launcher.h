// Takes the app from nothing to a window on screen: the main window, or the page that says why not.
#pragma once

#include <memory>

#include "app/shell/app.h"
#include "app/window/main_window.h"

namespace kestrune::app {

class Launcher : public QObject {
 public:
  // `exit` ends the process with that code.
  Launcher(const AppPaths& paths, std::function<void(int)> exit);
  ~Launcher() override;

  // Ends when the main window is there; the core is started after that. Among `arguments` may be
  // links. It fails if the app does not run: then another instance has taken over, or the user is
  // being told.
  Future<void> launch(QStringList arguments);

  App& app() { return m_app; }
  // Null unless the launch has succeeded.
  MainWindow* window() { return m_window.get(); }

 private:
  void handleArguments(const QStringList& arguments);
  Future<void> explainFailure(Error error);

  App m_app;
  std::function<void(int)> m_exit;
  std::unique_ptr<MainWindow> m_window;
  std::unique_ptr<Stage> m_failureWindow;
  std::unique_ptr<SystemProxyManager> m_systemProxy;  // while the failure is shown
};

}  // namespace kestrune::app
