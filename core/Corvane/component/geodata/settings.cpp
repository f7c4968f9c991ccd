/*
 * Holds the geo data choices for the whole process in one object made at first use. Each value is
 * stored and read on its own without a common lock, so a reader of two settings may see one from
 * before a change and one from after. Storing a value reloads nothing by itself.
 */
#include "core/Corvane/component/geodata/settings.h"

#include <atomic>

#include "base/outside_defaults.h"
#include "core/Corvane/common/typed_value.h"

namespace kestrune::geodata {
namespace {

struct Settings {
  std::atomic<bool> geodata_mode = false;
  TypedValue<std::string> loader{"memconservative"};
  TypedValue<std::string> site_matcher{"succinct"};
  TypedValue<std::string> geo_ip_url{outside::kGeoIpUrl};
  TypedValue<std::string> mmdb_url{outside::kCountryDatabaseUrl};
  TypedValue<std::string> asn_url{outside::kAsnDatabaseUrl};
  TypedValue<std::string> geo_site_url{outside::kGeoSiteUrl};
};

// Never deleted, so late callers at exit still find it.
Settings& Current() {
  static auto* const settings = new Settings();
  return *settings;
}

}  // namespace

void SetGeodataMode(bool enabled) { Current().geodata_mode = enabled; }
bool GeodataMode() { return Current().geodata_mode; }

void SetLoader(std::string_view name) {
  // Only the short form is translated. Other names are kept unchecked, and ReadForList refuses an
  // unknown one when a list is loaded.
  Current().loader.Store(std::string(name == "memc" ? "memconservative" : name));
}
std::string LoaderName() { return Current().loader.Load(); }

void SetSiteMatcher(std::string_view name) {
  // Reduced to two spellings, so that Sites::Build can test for "succinct" alone: "hybrid" is
  // stored as "mph", and an unknown name as "succinct".
  Current().site_matcher.Store(name == "mph" || name == "hybrid" ? "mph" : "succinct");
}
std::string SiteMatcherName() { return Current().site_matcher.Load(); }

void SetGeoIpUrl(std::string url) { Current().geo_ip_url.Store(std::move(url)); }
void SetMmdbUrl(std::string url) { Current().mmdb_url.Store(std::move(url)); }
void SetASNUrl(std::string url) { Current().asn_url.Store(std::move(url)); }
void SetGeoSiteUrl(std::string url) { Current().geo_site_url.Store(std::move(url)); }
std::string GeoIpUrl() { return Current().geo_ip_url.Load(); }
std::string MmdbUrl() { return Current().mmdb_url.Load(); }
std::string ASNUrl() { return Current().asn_url.Load(); }
std::string GeoSiteUrl() { return Current().geo_site_url.Load(); }

}  // namespace kestrune::geodata
