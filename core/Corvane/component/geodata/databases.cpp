/*
 * Ties each geo database to its path, URL, check and reload through one table, and brings a
 * database into use on demand. Init marks it as wanted, downloads the file if there is none, and
 * reloads the data when the file differs from the one seen last. A download is written to its
 * place only after it has passed the check for its kind. Reading the time stamp, finding the path
 * and checking the bytes all run through RunBlocking.
 */
#include "core/Corvane/component/geodata/databases.h"

#include <filesystem>

#include "base/maxmind_metadata.h"
#include "base/scope_exit.h"
#include "core/Corvane/common/uuid.h"
#include "core/Corvane/component/geodata/dat_file.h"
#include "core/Corvane/component/geodata/lists.h"
#include "core/Corvane/component/geodata/settings.h"
#include "core/Corvane/component/mmdb/mmdb.h"
#include "core/Corvane/component/resource/vehicle.h"
#include "core/Corvane/constant/path.h"
#include "core/Corvane/log/log.h"
#include "core/runtime/blocking.h"
#include "platform/files.h"

namespace kestrune::geodata {
namespace {

// The library opens nothing but files.
Status ValidateMaxMind(std::string_view bytes) {
  // As the library itself would have refused it.
  if (!MaxMindMetadataReadsWhole(bytes)) return Fail("{}", MaxMindMetadataRefusal());
  // A fresh name for each call, so that checks running at the same time do not share a file.
  const std::string path = Paths().Resolve(fmt::format(".{}.mmdb", NewUUIDV4()));
  TRY(platform::WriteFile(platform::PathOfText(path), bytes));
  // Set up before the file is opened, so it is removed whether or not the reader accepts it. A
  // failure to remove it does not change the verdict.
  const ScopeExit remove([&] {
    std::error_code ignored;
    std::filesystem::remove(platform::PathOfText(path), ignored);
  });
  TRY(mmdb::Reader::Open(path));
  return {};
}

// Parses the "cn" list alone. A file without that list is refused, and the contents of the other
// lists are not looked at.
Status ValidateGeoIp(std::string_view bytes) {
  TRY(LoadIPByBytes(bytes, "cn"));
  return {};
}

Status ValidateGeoSite(std::string_view bytes) {
  TRY(LoadSiteByBytes(bytes, "cn"));
  return {};
}

struct Kind {
  std::string_view name;
  std::string (EnginePaths::*path)() const;
  std::string (*url)();
  Status (*validate)(std::string_view bytes);
  void (*reload)();
};

// The rows must follow the order of the Database enum, whose value is the index: kMmdb is 1 and
// gets the second row. A new enumerator needs a row here, which also widens the array in UseOf.
constexpr Kind kKinds[] = {
    {"GeoIP", &EnginePaths::GeoIP, GeoIpUrl, ValidateGeoIp, ClearGeoIPCache},
    {"MMDB", &EnginePaths::MMDB, MmdbUrl, ValidateMaxMind, mmdb::ReloadIP},
    {"ASN", &EnginePaths::ASN, ASNUrl, ValidateMaxMind, mmdb::ReloadASN},
    {"GeoSite", &EnginePaths::GeoSite, GeoSiteUrl, ValidateGeoSite, ClearGeoSiteCache},
};

const Kind& KindOf(Database database) { return kKinds[static_cast<size_t>(database)]; }

// Which file, and which version of it.
using Stamp = std::pair<std::string, std::filesystem::file_time_type>;

// The flag is atomic because the Enable functions read it without the mutex. The mutex covers the
// stamp and is held through a download, so callers of Init for the same database wait instead of
// fetching the file twice.
struct Use {
  std::atomic<bool> enabled = false;
  Mutex mutex;
  std::optional<Stamp> stamp;
};

// Never deleted, so it stays usable while other statics are destroyed at exit.
Use& UseOf(Database database) {
  static auto* const uses = new std::array<Use, std::size(kKinds)>();
  return (*uses)[static_cast<size_t>(database)];
}

// Nothing if the time cannot be read, which Init takes as a missing file. The path is part of the
// stamp, so moving to another file counts as a change even if the times are equal.
std::optional<Stamp> StampOf(Database database) {
  const std::string path = PathOf(database);
  return RunBlocking([&]() -> std::optional<Stamp> {
    std::error_code problem;
    const auto modified = std::filesystem::last_write_time(platform::PathOfText(path), problem);
    if (problem) return std::nullopt;
    return Stamp(path, modified);
  });
}

Status Download(Database database) {
  log::Infoln("Can't find {}, start download", NameOf(database));
  resource::HTTPVehicle vehicle({.url = UrlOf(database), .timeout = kDownloadTimeout},
                                PathOf(database));
  const auto content = TRY(vehicle.Read({}, {}));
  TRY(Validate(database, content.bytes));
  return vehicle.Write(content.bytes);
}

Status Init(Database database) {
  Use& use = UseOf(database);
  // Set before anything can fail: the flag tells that the data was asked for, not that it is
  // there.
  use.enabled = true;
  const std::lock_guard lock(use.mutex);
  auto stamp = StampOf(database);
  if (!stamp) {
    TRY(Download(database), fmt::format("can't download {} database file", NameOf(database)));
    stamp = StampOf(database);
  }
  // The app replaces these files too.
  if (std::exchange(use.stamp, stamp) != stamp) Reload(database);
  return {};
}

}  // namespace

std::string_view NameOf(Database database) { return KindOf(database).name; }

std::string PathOf(Database database) {
  return RunBlocking([&] { return (Paths().*KindOf(database).path)(); });
}

std::string UrlOf(Database database) { return KindOf(database).url(); }

Status Validate(Database database, std::string_view bytes) {
  return RunBlocking([&] { return KindOf(database).validate(bytes); });
}

void Reload(Database database) { KindOf(database).reload(); }

Status InitGeoIP() { return Init(GeodataMode() ? Database::kGeoIp : Database::kMmdb); }
Status InitGeoSite() { return Init(Database::kGeoSite); }
Status InitASN() { return Init(Database::kAsn); }

// The mode may change between calls, so either database may be the one that was asked for.
bool GeoIpEnable() { return UseOf(Database::kGeoIp).enabled || UseOf(Database::kMmdb).enabled; }
bool GeoSiteEnable() { return UseOf(Database::kGeoSite).enabled; }
bool ASNEnable() { return UseOf(Database::kAsn).enabled; }

}  // namespace kestrune::geodata
