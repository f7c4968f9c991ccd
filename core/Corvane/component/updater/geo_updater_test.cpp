#include "core/Corvane/component/updater/geo_updater.h"

#include "base/text.h"
#include "core/Corvane/common/typed_value.h"
#include "core/Corvane/component/geodata/settings.h"
#include "core/Corvane/component/mmdb/mmdb.h"
#include "core/Corvane/constant/path.h"
#include "tests/support/http/http_server.h"
#include "tests/support/mains/sandbox.h"
#include "tests/support/mmdb_file.h"
#include "tests/support/result_matchers.h"

namespace kestrune::updater {
namespace {

using test::Must;

std::vector<std::string> CountryOf(std::string_view address) {
  return Must(mmdb::IPInstance())->LookupCode(IpAddr::ParseOrNone(address));
}

// Windows refuses to replace a file that is mapped into memory, as an open database is.
TEST(GeoUpdater, ReplacesADatabaseThatLookupsHaveOpen) {
  const test::TempDir home;
  Paths().SetHomeDir(home.path().string());
  home.Write("geoip.mmdb", test::EverythingIn("DE"));
  TypedValue<std::string> published;
  const test::HttpServer host(
      [&](http::Exchange& exchange) { (void)exchange.Respond({}, published.Load()); });
  geodata::SetMmdbUrl(host.Url());

  EXPECT_EQ(CountryOf("192.0.2.1"), std::vector<std::string>{"de"});
  for (const std::string country : {"JP", "FR", "IT"}) {
    published.Store(test::EverythingIn(country));
    EXPECT_OK(UpdateMMDB());
    EXPECT_EQ(CountryOf("192.0.2.1"), std::vector<std::string>{ToLower(country)});
    // Beside it at most the one it replaced, which may still be in use.
    EXPECT_LE(std::distance(std::filesystem::directory_iterator(home.path()), {}), 2);
  }

  // One that the library refuses, and must lose nothing by: its one language is a number.
  published.Store(test::EverythingIn("JP", "\x01\x04\xa1\x03"));
  EXPECT_FALSE(UpdateMMDB());
  EXPECT_EQ(CountryOf("192.0.2.1"), std::vector<std::string>{"it"});
}

}  // namespace
}  // namespace kestrune::updater
