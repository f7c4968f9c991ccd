/*
 * Starts the app through its launcher, points its ports at free ones, and shuts it down as a user
 * would. start() and quit() pair up around m_launcher, and restart() runs both on the same paths.
 */
#include "tests/support/running_app/running_app.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "app/state/qt_text.h"
#include "app/ui_kit/sharing.h"
#include "app/ui_kit/theme.h"
#include "tests/support/headless_app/headless_app.h"
#include "tests/support/servers.h"

namespace kestrune::test {

RunningApp::RunningApp(const QString& supportFolder) {
  m_paths = appPathsIn(app::fromPath(m_folder.path()));
  if (!supportFolder.isEmpty()) m_paths.support = supportFolder;
  // Without them the core would turn to the Internet.
  if (!QDir(m_paths.program).exists("assets/data"))
    throw std::runtime_error("build geo_seeds first");
  app::copyToClipboard({});  // a link left by an earlier test would be offered
  start();
  // The state belongs to the launched app, so the ports can only be set once start() has returned.
  state().patchDrovakConfig.update([](app::PatchDrovakConfig& patch) {
    patch.mixedPort = FreePort();
    patch.dns.listen = app::qformat("127.0.0.1:{}", FreePort());
  });
  state()
      .appSetting.field(&app::AppSettingProps::testUrl)
      .set(app::qformat("http://127.0.0.1:{}/", FreePort()));
}

RunningApp::~RunningApp() {
  quit();
  // The theme is set outside the launcher and would otherwise carry over to the next test.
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
  // The destructor quits too, after a test that may already have done so.
  if (!m_launcher) return;
  mainWindow().quitApp();
  EXPECT_TRUE(eventually([this] { return m_exited; }));
  // The driver was built on the launcher's window, so it goes first.
  m_driver.reset();
  m_launcher.reset();
}

void RunningApp::restart() {
  quit();
  start();
}

}  // namespace kestrune::test
