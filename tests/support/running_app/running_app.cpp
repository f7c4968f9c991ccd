#include "tests/support/running_app/running_app.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "app/state/qt_text.h"
#include "app/ui_kit/theme.h"
#include "tests/support/servers.h"

namespace kestrune::test {

RunningApp::RunningApp(const QString& supportFolder) {
  const QString own = app::fromPath(m_folder.path());
  m_paths = {.support = supportFolder.isEmpty() ? own + "/support" : supportFolder,
             .temporary = own,
             .cache = own,
             .downloads = own,
             .program = app::fromPath(ProgramPath("KestruneCore").parent_path())};
  start();
  state().patchDrovakConfig.field(&app::PatchDrovakConfig::mixedPort).set(FreePort());
}

RunningApp::~RunningApp() {
  quit();
  app::setTheme(app::Theme());
}

void RunningApp::start() {
  m_exited = false;
  m_launcher = std::make_unique<app::Launcher>(m_paths, [this](int) { m_exited = true; });
  if (const Status launched = await(m_launcher->launch({})); !launched)
    throw std::runtime_error(launched.error().text());
  m_driver = std::make_unique<WindowDriver>(mainWindow());
  EXPECT_TRUE(eventually([this] { return state().init.peek(); }));
}

void RunningApp::quit() {
  if (!m_launcher) return;
  mainWindow().quitApp();
  EXPECT_TRUE(eventually([this] { return m_exited; }));
  m_driver.reset();
  m_launcher.reset();
}

void RunningApp::restart() {
  quit();
  start();
}

}  // namespace kestrune::test
