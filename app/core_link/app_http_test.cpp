#include "app/core_link/app_http.h"

#include "app/core_link/geo_actions.h"
#include "app/l10n/app_strings.h"
#include "app/models/app_log.h"
#include "platform/files.h"
#include "tests/support/archive/archive_file.h"
#include "tests/support/mains/sandbox.h"
#include "tests/support/mmdb_file.h"
#include "tests/support/qt/scripted_http_server.h"
#include "tests/support/qt/waiting.h"
#include "tests/support/servers.h"

// Last: on Windows it brings system headers whose macros clash with the runtime's names.
#include <maxminddb.h>

namespace kestrune::app {
namespace {

using namespace std::chrono_literals;
using test::await;
using test::ErrorText;
using test::Must;
using test::ScriptedHttpServer;

// A gzipped tar archive of those files, as the geo data's publishers pack it.
std::string TarGz(const std::vector<std::pair<std::string, std::string>>& files) {
  std::vector<test::ArchiveItem> items;
  for (const auto& [name, content] : files) items.push_back({name, content});
  return test::PackArchive(items, test::ArchiveForm::kTarGz);
}

class AppHttp : public testing::Test {
 protected:
  AppHttp() {
    site.otherwise = ScriptedHttpServer::response("direct");
    proxy.otherwise = ScriptedHttpServer::response("proxied");
    resolver.otherwise = ScriptedHttpServer::response(
        R"({"Answer": [{"type": 5, "data": "alias."}, {"type": 1, "data": "127.0.0.1"}]})");
    state.patchDrovakConfig.field(&PatchDrovakConfig::mixedPort).set(proxy.port());
  }
  QString download(const QString& url, std::optional<DownloadOptions> options = {}) {
    const Result<HttpResponse> response = await(http.getFileResponseForUrl(url, {}, options));
    return response ? QString(response->body) : toQString(response.error());
  }

  ScriptedHttpServer site, proxy, resolver;
  AppState state;
  AppHttpService http{state};
};

TEST_F(AppHttp, GoesThroughTheCoreWhileSwitchedOn) {
  const QString named = qformat("http://localhost:{}/", site.port());
  EXPECT_EQ(download(named), "direct");
  state.runTime.set(0);
  EXPECT_EQ(download(named), "proxied");
  EXPECT_EQ(download(site.url("/")), "direct");
  state.excludeSSIDs.set({"home"});
  state.currentSSID.set("home");
  EXPECT_EQ(download(named), "direct");
}

TEST_F(AppHttp, RetriesDirectlyOnlyWhenTheProxyFails) {
  state.runTime.set(0);
  const QString url = qformat("http://site.example.com:{}/?token=1", site.port());
  const DownloadOptions options{.dohServer = resolver.url("/q?keep=1"), .hwid = "device"};
  proxy.otherwise = ScriptedHttpServer::response("", 404);
  EXPECT_EQ(download(url, options), "Request failed (HTTP 404)");

  state.patchDrovakConfig.field(&PatchDrovakConfig::mixedPort).set(test::FreePort());
  EXPECT_EQ(download(url, options), "direct");
  EXPECT_TRUE(resolver.requests.value(0).startsWith("GET /q?keep=1&name=site.example.com&type=A "));
  for (const char* line :
       {"\r\nhost: site.example.com:", "\r\nx-hwid: device\r\n", "\r\nuser-agent: kestrune/v"}) {
    EXPECT_TRUE(site.requests.value(0).toLower().contains(line)) << line;
  }
}

TEST_F(AppHttp, IsBoundedInSizeTimeAndSchemeAndLogsNoToken) {
  QStringList logged;
  setLogReceiver(&http, [&](const Log& line) { logged << line.payload; });
  site.answers["/silent?token"] = "";
  site.answers["/moved"] = ScriptedHttpServer::response("", 302, "Location: /here\r\n");
  EXPECT_EQ(download(site.url("/moved")), "direct");
  EXPECT_EQ(download(site.url("/silent?token"), DownloadOptions{.timeout = 50ms}),
            AppStrings::networkException());
  EXPECT_EQ(download("file:///etc/hostname?token"), AppStrings::unknownNetworkError());
  EXPECT_TRUE(test::FailedWith(await(http.send(&http, {.url = site.url("/"), .maxBytes = 5})),
                               kErrHttpTooLarge));
  EXPECT_TRUE(logged.join(' ').contains("error http://127.0.0.1"));
  EXPECT_FALSE(logged.join(' ').contains("token"));
}

TEST_F(AppHttp, AGeoDatabaseIsReplacedOnlyByOneThatOpens) {
  const test::TempDir folder;
  const AppPaths paths{.support = fromPath(folder / "support"),
                       .program = fromPath(test::ProgramPath("KestruneCore").parent_path())};
  const auto country = folder.Write("support/GEOIP.mmdb", "old");
  Must(installBundledGeoData(paths));
  const std::string database = Must(platform::ReadFile(folder / "support/ASN.mmdb"));
  const std::string archive =
      TarGz({{"dated/LICENSE.txt", "terms"}, {"dated/Country.mmdb", database}});

  Notices notices;
  CoreApi core(nullptr);
  GeoActions geo(state, paths, notices, core, http);
  EXPECT_EQ(ErrorText(await(geo.updateGeoResource(GeoResource::MMDB))),
            AppStrings::geoLiteNeedSource().toStdString());
  state.appSetting.field(&AppSettingProps::geoCountryUrl).set(site.url("/db.tar.gz"));
  for (const std::string& body :
       {std::string("<html>Please log in first</html>"), archive.substr(0, archive.size() / 2)}) {
    site.otherwise = ScriptedHttpServer::response(toQByteArray(body));
    EXPECT_EQ(ErrorText(await(geo.updateGeoResource(GeoResource::MMDB))),
              AppStrings::geoLiteInvalidFile().toStdString());
    EXPECT_EQ(Must(platform::ReadFile(country)), "old");
  }
  EXPECT_EQ(state.appSetting->geoLastUpdate, "");
  site.otherwise = ScriptedHttpServer::response(toQByteArray(archive));
  EXPECT_OK(await(geo.updateGeoResource(GeoResource::MMDB)));
  EXPECT_TRUE(Must(platform::ReadFile(country)) == database);

  // The core reads the database while the app replaces it.
  MMDB_s inUse;
  ASSERT_EQ(MMDB_open(country.string().c_str(), MMDB_MODE_MMAP, &inUse), MMDB_SUCCESS);
  const std::string next = test::EverythingIn("JP");
  site.otherwise = ScriptedHttpServer::response(toQByteArray(TarGz({{"Country.mmdb", next}})));
  EXPECT_OK(await(geo.updateGeoResource(GeoResource::MMDB)));
  EXPECT_TRUE(Must(platform::ReadFile(country)) == next);
  MMDB_close(&inUse);

  // An update that the core failed at is not announced as done.
  QStringList shown;
  QObject::connect(&notices, &Notices::desktopNotification,
                   [&](const QString& text) { shown << text; });
  state.appSetting.field(&AppSettingProps::geoUpdateRemind).set(true);
  emit core.events().geoUpdated({.type = "GEOIP", .error = "no route"});
  EXPECT_EQ(shown.join(' '), "no route");
}

}  // namespace
}  // namespace kestrune::app
