// GeoIP.dat and GeoSite.dat: protocol-buffer files of named lists. Names compare without case.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/address.h"
#include "base/result.h"
#include "core/Corvane/component/strmatcher/matcher.h"

namespace kestrune::geodata {

struct SiteEntry {
  strmatcher::Type type = strmatcher::Type::kKeyword;
  std::string value;
  std::vector<std::string> attributes;  // in lower case
};

struct IpList {
  std::vector<IpPrefix> prefixes;
  bool reverse_match = false;  // the list stands for all other addresses
};

// From a whole file's bytes.
Result<IpList> LoadIPByBytes(std::string_view bytes, std::string_view country);
Result<std::vector<SiteEntry>> LoadSiteByBytes(std::string_view bytes, std::string_view list);

// Reads what the named loader takes of a file to get at one list: all of it, or a file of that list
// alone. Blocks.
Result<std::string> ReadForList(std::string_view loader, const std::string& path,
                                std::string_view list);

}  // namespace kestrune::geodata
