// The real app in the test's own process: its window, a support folder of its own, and the real
// core on a free port. The test program needs KestruneCore and geo_seeds.
#pragma once

#include "app/window/launcher.h"
#include "tests/support/mains/sandbox.h"
#include "tests/support/window/window_driver.h"

namespace kestrune::test {

class RunningApp {
 public:
  // Returns when start-up has finished. The support folder is a temporary one unless it is given.
  explicit RunningApp(const QString& supportFolder = {});
  ~RunningApp();

  app::App& app() { return m_launcher->app(); }
  app::AppState& state() { return app().state; }
  app::MainWindow& mainWindow() { return *m_launcher->window(); }
  WindowDriver& window() { return *m_driver; }
  int mixedPort() { return state().patchDrovakConfig.peek().mixedPort; }

  // Quits as the user would.
  void quit();
  // Quits, and starts again from what was stored.
  void restart();

 private:
  void start();

  TempDir m_folder;
  app::AppPaths m_paths;
  bool m_exited = false;
  std::unique_ptr<app::Launcher> m_launcher;
  std::unique_ptr<WindowDriver> m_driver;
};

}  // namespace kestrune::test
