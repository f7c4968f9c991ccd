#include "app/core_link/app_http.h"

#include <QElapsedTimer>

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

#include <zlib.h>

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

// In gzip's framing.
QByteArray Gzipped(const QByteArray& text) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY),
            Z_OK);
  QByteArray packed(static_cast<qsizetype>(deflateBound(&stream, text.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(packed.data());
  stream.avail_out = static_cast<uInt>(packed.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  packed.resize(static_cast<qsizetype>(stream.total_out));
  deflateEnd(&stream);
  return packed;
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
  state.localProxyOpened.set(true);
  EXPECT_EQ(download(named), "proxied");
  EXPECT_EQ(download(site.url("/")), "direct");
  state.appSetting.field(&AppSettingProps::onDemandEnabled).set(true);
  state.excludeSSIDs.set({"home"});
  state.currentSSID.set("home");
  EXPECT_EQ(download(named), "direct");
}

TEST_F(AppHttp, RetriesDirectlyOnlyWhenTheProxyFails) {
  state.runTime.set(0);
  state.localProxyOpened.set(true);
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

// The device's id is for the subscription's own host, which may move it within itself, and not for
// another that a redirect names.
TEST_F(AppHttp, ARedirectToAnotherHostCarriesNoDeviceId) {
  ScriptedHttpServer other;
  other.otherwise = ScriptedHttpServer::response("elsewhere");
  site.answers["/sub"] = ScriptedHttpServer::response("", 301, "Location: /moved\r\n");
  site.answers["/moved"] = ScriptedHttpServer::response(
      "", 302, "Location: " + qformat("http://localhost:{}/sub", other.port()).toUtf8() + "\r\n");
  EXPECT_EQ(download(site.url("/sub"), DownloadOptions{.hwid = "device"}), "elsewhere");
  ASSERT_EQ(site.requests.size(), 2);
  EXPECT_TRUE(site.requests[1].toLower().contains("\r\nx-hwid: device\r\n"));
  ASSERT_EQ(other.requests.size(), 1);
  EXPECT_FALSE(other.requests[0].toLower().contains("hwid")) << other.requests[0].toStdString();
  EXPECT_TRUE(other.requests[0].toLower().contains("\r\nuser-agent: kestrune/v"));
}

// A subscription that arrives cut short must not take the place of the good copy.
TEST_F(AppHttp, APackedBodyIsWholeOnlyWhereItsStreamEnds) {
  QByteArray text = "proxies:\n";
  for (int i = 0; i < 200; ++i) text += "  - {name: s" + QByteArray::number(i) + ", type: ss}\n";
  const QByteArray packed = Gzipped(text);
  const QByteArray gzip = "Content-Encoding: gzip\r\n";
  site.answers["/whole"] = ScriptedHttpServer::response(packed, 200, gzip);
  site.answers["/twice"] = ScriptedHttpServer::response(packed + packed, 200, gzip);
  site.answers["/deflate"] =
      ScriptedHttpServer::response(qCompress(text).sliced(4), 200, "Content-Encoding: deflate\r\n");
  site.answers["/cut"] = ScriptedHttpServer::response(packed.first(packed.size() / 2), 200, gzip);
  site.answers["/trailer"] = ScriptedHttpServer::response(packed.chopped(4), 200, gzip);
  site.answers["/padded"] = ScriptedHttpServer::response(packed + QByteArray(16, '\0'), 200, gzip);
  site.answers["/empty"] = ScriptedHttpServer::response("", 200, gzip);
  EXPECT_EQ(download(site.url("/whole")), text);
  EXPECT_EQ(download(site.url("/twice")), text + text);
  EXPECT_EQ(download(site.url("/deflate")), text);
  EXPECT_EQ(download(site.url("/empty")), "");
  for (const char* path : {"/cut", "/trailer", "/padded"}) {
    EXPECT_EQ(download(site.url(path)), AppStrings::networkException()) << path;
  }
  EXPECT_TRUE(test::FailedWith(
      await(http.send(&http, {.url = site.url("/whole"), .maxBytes = text.size() - 1})),
      kErrHttpTooLarge));
}

// Each byte in time, and the whole never.
TEST_F(AppHttp, ADownloadThatTricklesEndsInItsTotalTime) {
  site.pace = 10ms;
  site.otherwise = ScriptedHttpServer::response(QByteArray(100000, 'x'));
  QElapsedTimer clock;
  clock.start();
  EXPECT_TRUE(test::FailedWith(
      await(http.send(&http, {.url = site.url("/"), .timeout = 5s, .totalTimeout = 500ms})),
      kErrHttpRoute));
  EXPECT_LT(clock.elapsed(), 4000);  // before any silence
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
  // The library refuses metadata whose languages are not all texts, and must lose nothing by it.
  const std::string numbered = test::EverythingIn("JP", "\x01\x04\xa1\x03");
  for (const std::string& body : {std::string("<html>Please log in first</html>"),
                                  archive.substr(0, archive.size() / 2), numbered}) {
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
