// The four geo databases as files in the home folder. Any task may call these; they may wait.
#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"

namespace kestrune::geodata {

inline constexpr Duration kDownloadTimeout = 90s;

enum class Database { kGeoIp, kMmdb, kAsn, kGeoSite };

// As messages name it.
std::string_view NameOf(Database database);
std::string PathOf(Database database);
std::string UrlOf(Database database);
// Whether a download is a database of that kind.
Status Validate(Database database, std::string_view bytes);
// Has the next use read the file again.
void Reload(Database database);

// Each marks its data as in use, and downloads the file if there is none.
Status InitGeoIP();
Status InitGeoSite();
Status InitASN();

// Whether the data has ever been asked for.
bool GeoIpEnable();
bool GeoSiteEnable();
bool ASNEnable();

}  // namespace kestrune::geodata
