// Updating the geo databases of a running core.

#include "core/Corvane/common/typed_value.h"
#include "tests/e2e/control/web_server.h"
#include "tests/support/core/api_client.h"
#include "tests/support/mmdb_file.h"

namespace kestrune::test {
namespace {

using testing::StartsWith;

class GeoUpdate : public testing::Test {
 protected:
  // The GEOIP rule makes the core need the database, so it is fetched from host_ at the start and
  // the first lookups already have an answer.
  std::string Settings() const {
    return api_.Settings() +
           fmt::format("geox-url: {{mmdb: '{}'}}\nrules: ['GEOIP,fr,REJECT']\n", host_.Url());
  }

  // Empty makes the host answer 503.
  TypedValue<std::string> published_{EverythingIn("DE")};
  // Reads published_ anew for each request, so a test can change the download while the core runs.
  // It must be declared after published_, so that it is destroyed first.
  const HttpServer host_{[this](http::Exchange& exchange) {
    const std::string body = published_.Load();
    (void)exchange.Respond({.status = body.empty() ? 503 : 200}, body);
  }};
  const ApiClient api_;
};

TEST_F(GeoUpdate, OnlyAGoodDownloadReplacesTheDatabase) {
  RunningCore core(Settings());
  EXPECT_EQ(core.Call("getCountryCode", "192.0.2.1"), "de");
  EXPECT_EQ(core.Call("getCountryCode", "no address"), "");

  // The order matters: the same content is skipped, the new one is taken, and the two failures
  // must then leave the new one in place.
  const std::pair<std::string, std::string> cases[] = {
      {EverythingIn("DE"), R"(,"skipped":true})"},
      {EverythingIn("JP"), "}"},
      {"", R"(,"error":"can't download MMDB database file: 503 Service Unavailable"})"},
      {"<html>", R"(,"error":"invalid MMDB database file: )"}};
  size_t events = 0;
  for (const auto& [content, outcome] : cases) {
    published_.Store(content);
    EXPECT_EQ(core.Call("updateGeoData", "MMDB"), "");
    // Each update sends two events, one at its start and one at its end, so the totals run 2, 4,
    // 6, 8 and index events - 2 is this round's start. The call itself answers "" even when the
    // update fails.
    events += 2;
    ASSERT_TRUE(WaitFor([&] { return core.Events("geoUpdate").size() == events; }));
    EXPECT_EQ(ToJson(core.Events("geoUpdate")[events - 2]), R"({"type":"MMDB","updating":true})");
    EXPECT_THAT(ToJson(core.Events("geoUpdate").back()),
                StartsWith(R"({"type":"MMDB","updating":false)" + outcome));
  }
  // The host still serves "<html>" from the last case, so the HTTP route reports the same failure.
  EXPECT_THAT(api_.Ask("POST /configs/geo"),
              StartsWith(R"(500 {"message":"invalid MMDB database file)"));
  EXPECT_EQ(core.Call("getCountryCode", "2001:db8::1"), "jp");
}

TEST_F(GeoUpdate, TheTimerCatchesUpOutlivesAFailureAndStopsWhenSwitchedOff) {
  RunningCore core(Settings());
  // Makes the file more than a day old, so that the updater finds it due as soon as it is switched
  // on.
  last_write_time(core.home() / "geoip.mmdb", std::filesystem::file_time_type::clock::now() - 25h);
  published_.Store("");
  core.Call("updateConfig", ValueMap{{"geo-auto-update", true}});
  ASSERT_TRUE(core.WaitForLog("[GEO] Failed to update GEO database"));
  core.Call("updateConfig", ValueMap{{"geo-auto-update", false}});
  ASSERT_TRUE(core.WaitForLog("[GEO] Geo updater stopped"));

  published_.Store(EverythingIn("JP"));
  // The failed download replaced nothing, so the file is still overdue and the update comes at
  // once.
  ASSERT_EQ(core.Reload(Settings() + "geo-auto-update: true"), "");
  EXPECT_TRUE(WaitFor([&] { return core.Call("getCountryCode", "192.0.2.1") == "jp"; }));
}

}  // namespace
}  // namespace kestrune::test
