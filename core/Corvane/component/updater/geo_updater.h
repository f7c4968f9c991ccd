// Keeps the geo databases current, on demand and on a timer. A download replaces a file only after
// it has been checked. Any task may call these; the updates wait until they are done.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/result.h"

namespace kestrune::updater {

inline constexpr ErrorCode kErrGeoUpdateSkip{"GEO database is updating, skip"};

struct GeoUpdateStatus {
  std::string type;  // "MMDB", "ASN", "GEOIP" or "GEOSITE"
  bool updating = false;
  bool skipped = false;  // the file was current
  std::optional<Error> error;
};

// Hears of the start and the end of each database's update. It must not wait.
void SetGeoUpdateHook(std::function<void(const GeoUpdateStatus&)> hook);

Status UpdateMMDB();
Status UpdateASN();
Status UpdateGeoIp();
Status UpdateGeoSite();
// All that are in use.
Status UpdateGeoDatabases();

// Switching it off stops the timer.
void SetGeoAutoUpdate(bool enabled);
bool GeoAutoUpdate();
void SetGeoUpdateInterval(int hours);
int GeoUpdateInterval();
// Starts the timer afresh, with the current interval.
void RegisterGeoUpdaterWithCancel();

// The body of a successful answer, within 90 seconds.
Result<std::string> DownloadForBytes(const std::string& url);

}  // namespace kestrune::updater
