#include "core/Corvane/component/updater/geo_updater.h"

#include <atomic>

#include "base/scope_exit.h"
#include "base/time_text.h"
#include "core/Corvane/common/batch.h"
#include "core/Corvane/common/typed_value.h"
#include "core/Corvane/component/geodata/databases.h"
#include "core/Corvane/component/geodata/settings.h"
#include "core/Corvane/component/http/request.h"
#include "core/Corvane/component/resource/file_times.h"
#include "core/Corvane/component/resource/vehicle.h"
#include "core/Corvane/log/log.h"
#include "core/runtime/blocking.h"
#include "platform/this_process.h"

namespace kestrune::updater {
namespace {

using geodata::Database;

// In the order of Database.
constexpr std::string_view kTypes[] = {"GEOIP", "MMDB", "ASN", "GEOSITE"};
constexpr size_t kDownloadLimit = 128 << 20;
constexpr int kLongestInterval = 24 * 365 * 100;

struct State {
  TypedValue<std::function<void(const GeoUpdateStatus&)>> hook;
  std::array<Mutex, std::size(kTypes)> one_of_a_kind;
  std::atomic<bool> updating = false;
  std::atomic<bool> auto_update = false;
  std::atomic<int> interval = 0;
  TypedValue<std::shared_ptr<TaskGroup>> timer;
};

State& TheState() {
  static auto* const state = new State();
  return *state;
}

// Gives whether the file changed.
Result<bool> Refresh(Database database) {
  const std::string_view name = geodata::NameOf(database);
  resource::HTTPVehicle vehicle(
      {.url = geodata::UrlOf(database), .timeout = geodata::kDownloadTimeout},
      geodata::PathOf(database));
  const HashType stored = vehicle.FileVehicle::Read({}, {}).value_or(Vehicle::Content()).hash;
  const Vehicle::Content content =
      TRY(vehicle.Read({}, stored), fmt::format("can't download {} database file", name));
  if (content.hash == stored) {
    resource::Touch(vehicle.Path());
    return false;
  }
  if (content.bytes.empty()) return Fail("can't download {} database file: no data", name);
  TRY(geodata::Validate(database, content.bytes), fmt::format("invalid {} database file", name));
  const ScopeExit reload([&] { geodata::Reload(database); });
  TRY(vehicle.Write(content.bytes), fmt::format("can't save {} database file", name));
  return true;
}

Status Update(Database database) {
  const auto index = static_cast<size_t>(database);
  const std::lock_guard lock(TheState().one_of_a_kind[index]);
  const auto hook = TheState().hook.Load();
  const std::string type(kTypes[index]);
  if (hook) hook({.type = type, .updating = true});
  const Result<bool> changed = Refresh(database);
  if (hook) {
    hook({.type = type,
          .skipped = changed && !*changed,
          .error = changed ? std::nullopt : std::optional(changed.error())});
  }
  return changed ? Status() : Fail(changed.error());
}

Result<std::chrono::system_clock::time_point> LastUpdateTime() {
  Result<std::chrono::system_clock::time_point> time = Fail(kErrNotExist);
  for (const Database database :
       {Database::kGeoIp, Database::kMmdb, Database::kAsn, Database::kGeoSite}) {
    const std::string path = geodata::PathOf(database);
    if ((time = RunBlocking([&] { return resource::ModifiedAt(path); }))) break;
  }
  return time;
}

void UpdatePeriodically(const Context& ctx, std::chrono::hours interval) {
  const auto update = [] {
    const Status updated = UpdateGeoDatabases();
    if (!updated) log::Errorln("[GEO] Failed to update GEO database: {}", updated.error());
  };
  if (const auto last = LastUpdateTime(); !last) {
    log::Errorln("[GEO] Get GEO database update time error: {}", last.error());
  } else {
    log::Infoln("[GEO] last update time {}", FormatLocalTime(*last, "%Y-%m-%d %H:%M:%S %z %Z"));
    if (*last < std::chrono::system_clock::now() - interval && !ctx.IsDone()) {
      log::Infoln("[GEO] Database has not been updated for {}, update now",
                  FormatDuration(interval));
      update();
    }
  }
  while (Sleep(ctx, interval)) {
    log::Infoln("[GEO] updating database every {} hours", interval.count());
    update();
  }
  log::Infoln("[GEO] Geo updater stopped");
}

}  // namespace

void SetGeoUpdateHook(std::function<void(const GeoUpdateStatus&)> hook) {
  TheState().hook.Store(std::move(hook));
}

Status UpdateMMDB() { return Update(Database::kMmdb); }
Status UpdateASN() { return Update(Database::kAsn); }
Status UpdateGeoIp() { return Update(Database::kGeoIp); }
Status UpdateGeoSite() { return Update(Database::kGeoSite); }

Status UpdateGeoDatabases() {
  log::Infoln("[GEO] Start updating GEO database");
  if (TheState().updating.exchange(true)) return Fail(kErrGeoUpdateSkip);
  const ScopeExit done([] { TheState().updating = false; });
  log::Infoln("[GEO] Updating GEO database");

  Batch<bool> updates;
  for (const auto& kind :
       {std::pair(geodata::GeoIpEnable(), geodata::GeodataMode() ? &UpdateGeoIp : &UpdateMMDB),
        std::pair(geodata::ASNEnable(), &UpdateASN),
        std::pair(geodata::GeoSiteEnable(), &UpdateGeoSite)}) {
    if (!kind.first) continue;
    updates.Go("", [update = kind.second]() -> Result<bool> {
      TRY(update());
      return true;
    });
  }
  const std::optional<BatchError> failure = updates.Wait();
  RunBlocking(platform::ReleaseFreeMemory);
  if (!failure) return {};
  log::Errorln("[GEO] update GEO database error: {}", failure->error);
  return Fail(failure->error);
}

void SetGeoAutoUpdate(bool enabled) {
  TheState().auto_update = enabled;
  if (!enabled) TheState().timer.Store(nullptr);
}

bool GeoAutoUpdate() { return TheState().auto_update; }
void SetGeoUpdateInterval(int hours) { TheState().interval = hours; }
int GeoUpdateInterval() { return TheState().interval; }

void RegisterGeoUpdaterWithCancel() {
  const auto timer = std::make_shared<TaskGroup>();
  TheState().timer.Store(timer);  // releasing the one before cancels it
  const int hours = std::min(GeoUpdateInterval(), kLongestInterval);
  if (hours <= 0) return log::Errorln("[GEO] Invalid update interval: {}", hours);
  timer->Spawn(
      [ctx = timer->context(), hours] { UpdatePeriodically(ctx, std::chrono::hours(hours)); });
}

Result<std::string> DownloadForBytes(const std::string& url) {
  const http::Response response =
      TRY(http::HttpRequest(Context().WithTimeout(geodata::kDownloadTimeout), url));
  if (response.status / 100 != 2) return Fail("{}", response.StatusLine());
  const Bytes body = TRY(response.ReadBody(kDownloadLimit));
  return std::string(AsText(body));
}

}  // namespace kestrune::updater
