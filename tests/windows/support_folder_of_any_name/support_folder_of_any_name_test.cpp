// The app whose support folder lies in a folder named as a user's own folders often are.
#include "app/core_link/setup_actions.h"
#include "app/state/qt_text.h"
#include "tests/support/folder_of_any_name.h"
#include "tests/support/headless_app/headless_app.h"
#include "tests/support/qt/proxy_fetch.h"
#include "tests/support/qt/scripted_http_server.h"

namespace kestrune::test {
namespace {

using app::AppSettingProps;
using app::kGlobalGroup;
using app::toQByteArray;

// Whether a fetch through the app's mixed port comes, in time, by the server.
bool comesByTheServer(HeadlessApp& app) {
  return eventually([&] { return fetchThroughProxy(app.mixedPort(), "far.example") == "server"; });
}

TEST(SupportFolderOfAnyName, CarriesByTheProfileImportedThereAndAgainAfterARestart) {
  ScriptedHttpServer server, site;
  server.otherwise = ScriptedHttpServer::response("server");
  site.answers["/sub"] = ScriptedHttpServer::response(toQByteArray(fmt::format(
      "proxies:\n  - {{name: server, type: http, server: 127.0.0.1, port: {}}}\n", server.port())));
  const TempDir root;
  HeadlessApp app(app::fromPath(root.path() / kFolderOfAnyName));
  Must(await(app->profiles.addSubscription(site.url("/sub"))));
  app->proxies.selectProxy(kGlobalGroup, "server");
  app->state.appSetting.field(&AppSettingProps::alwaysOn).set(true);
  Must(await(app->setup.updateStatus(true)));
  EXPECT_TRUE(comesByTheServer(app));
  app.restart();
  EXPECT_TRUE(app->state.isStart.get());
  EXPECT_TRUE(comesByTheServer(app));
  EXPECT_THAT(app.failures, testing::IsEmpty());
}

}  // namespace
}  // namespace kestrune::test
