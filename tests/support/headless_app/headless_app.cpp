#include "tests/support/headless_app/headless_app.h"

#include "tests/support/servers.h"

namespace kestrune::test {

app::AppPaths appPathsIn(const QString& folder) {
  return {.support = folder + "/support",
          .temporary = folder,
          .cache = folder,
          .downloads = folder,
          .program = app::fromPath(ProgramPath("KestruneCore").parent_path()),
          // A port that nothing answers. The helper's own, in the range that the system hands out
          // to connections, may be served by the machine's helper or another program, or be
          // handed to the app's own connection there, which then reaches itself.
          .helper = app::qformat("http://127.0.0.1:{}", FreePort())};
}

HeadlessApp::HeadlessApp(const QString& folder)
    : m_paths(appPathsIn(folder.isEmpty() ? app::fromPath(m_temporary.path()) : folder)) {
  start();
}

HeadlessApp::~HeadlessApp() { EXPECT_OK(await(m_app->shutdown())); }

void HeadlessApp::restart() {
  Must(await(m_app->shutdown()));
  m_app.reset();
  start();
}

void HeadlessApp::start() {
  m_app = std::make_unique<app::App>(m_paths);
  QObject::connect(&m_app->notices, &app::Notices::failure,
                   [this](const QString& text) { failures << text; });
  Must(await(m_app->load()));
  if (mixedPort() == app::kDefaultMixedPort) {
    m_app->state.patchDrovakConfig.update([](app::PatchDrovakConfig& patch) {
      patch.mixedPort = FreePort();
      patch.dns.listen = app::qformat("127.0.0.1:{}", FreePort());
    });
    m_app->state.appSetting.field(&app::AppSettingProps::testUrl)
        .set(app::qformat("http://127.0.0.1:{}/", FreePort()));
  }
  Must(await(m_app->start()));
}

}  // namespace kestrune::test
