// Which geo data the engine uses and where it comes from. Any task may call these.
#pragma once

#include <string>
#include <string_view>

namespace kestrune::geodata {

// Whether countries come from the GeoIP data file rather than the MaxMind database.
void SetGeodataMode(bool enabled);
bool GeodataMode();

// "standard" reads a whole file to find a list; "memconservative", or "memc", only that list.
void SetLoader(std::string_view name);
std::string LoaderName();

// "mph", or "hybrid", is faster; anything else means "succinct", which is smaller.
void SetSiteMatcher(std::string_view name);
std::string SiteMatcherName();

void SetGeoIpUrl(std::string url);
void SetMmdbUrl(std::string url);
void SetASNUrl(std::string url);
void SetGeoSiteUrl(std::string url);
std::string GeoIpUrl();
std::string MmdbUrl();
std::string ASNUrl();
std::string GeoSiteUrl();

}  // namespace kestrune::geodata
