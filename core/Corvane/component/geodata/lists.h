// The lists of GeoSite.dat and GeoIP.dat as matchers. A list is built once and shared, and a
// matcher follows its file through updates. Any task may call these; they may wait.
#pragma once

#include <memory>
#include <string_view>

#include "core/Corvane/constant/matcher.h"

namespace kestrune::geodata {

class SiteMatcher : public DomainMatcher {
 public:
  virtual int Count() const = 0;
};

class CountryMatcher : public IpMatcher {
 public:
  virtual int Count() const = 0;
};

// "list@a@b" keeps the entries that have those attributes, and a leading "!" negates.
Result<std::shared_ptr<const SiteMatcher>> LoadGeoSiteMatcher(std::string_view name);
Result<std::shared_ptr<const CountryMatcher>> LoadGeoIPMatcher(std::string_view country);

// Has every matcher read its list again at its next use. One that then fails keeps what it had.
void ClearGeoSiteCache();
void ClearGeoIPCache();

}  // namespace kestrune::geodata
