// The whole app without its window, in the test's own process, with the real core on free ports.
// The program needs KestruneCore and geo_seeds.
#pragma once

#include "app/shell/app.h"
#include "tests/support/mains/sandbox.h"
#include "tests/support/qt/waiting.h"

namespace kestrune::test {

// Everything under `folder`, the programs of this build, and a helper service that is not there.
app::AppPaths appPathsIn(const QString& folder);

class HeadlessApp {
 public:
  // Returns when start-up has finished. The folder is a temporary one unless it is given.
  explicit HeadlessApp(const QString& folder = {});
  ~HeadlessApp();

  app::App* operator->() { return m_app.get(); }
  int mixedPort() const { return m_app->state.patchDrovakConfig->mixedPort; }

  // Quits, and starts again from what was stored.
  void restart();

  // What the user was told through Notices::failure.
  QStringList failures;

 private:
  void start();

  TempDir m_temporary;
  app::AppPaths m_paths;
  std::unique_ptr<app::App> m_app;
};

}  // namespace kestrune::test
