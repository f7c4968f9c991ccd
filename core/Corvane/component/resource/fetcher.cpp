#include "core/Corvane/component/resource/fetcher.h"

#include "core/Corvane/component/resource/file_times.h"
#include "core/Corvane/component/resource/file_watcher.h"
#include "core/Corvane/log/log.h"
#include "core/runtime/blocking.h"
#include "platform/files.h"
#include "platform/this_process.h"

namespace kestrune::resource {
namespace {

constexpr Duration kFirstBackoff = 10s;
// Parsing more than this leaves enough freed memory behind to be worth returning.
constexpr size_t kLargeContent = 1 << 20;

WallTime WallNow() { return std::chrono::system_clock::now(); }

Vehicle::Content Hashed(std::string bytes) {
  const HashType hash = MakeHash(AsBytes(bytes));
  return {std::move(bytes), hash};
}

Result<StoredCopy> ReadCopy(const std::string& path) {
  const WallTime modified = TRY(ModifiedAt(path));
  std::string bytes = TRY(platform::ReadFile(platform::PathOfText(path)));
  return StoredCopy{std::move(bytes), modified};
}

}  // namespace

Duration IntervalOf(int64_t seconds) {
  return std::chrono::seconds(std::clamp<int64_t>(seconds, 0, INT32_MAX));
}

Fetcher::Fetcher(std::string name, Duration interval, VehiclePtr vehicle, BundleFile bundle_file,
                 Parser parser)
    : name_(std::move(name)),
      interval_(interval),
      vehicle_(std::move(vehicle)),
      bundle_file_(std::move(bundle_file)),
      parser_(std::move(parser)) {}

Status Fetcher::Initial() {
  const Status own = LoadCopy([this] { return ReadCopy(vehicle_->Path()); }, Store::kNo);
  if (own) return StartRefreshing(Age() > interval_);
  if (bundle_file_) {
    // A file of the user's own that is there stays as he wrote it, even when it does not load: the
    // bundled copy then serves from memory until the file is mended.
    const bool keep_file =
        vehicle_->Type() == VehicleType::kFile && ModifiedAt(vehicle_->Path()).has_value();
    const Status loaded = LoadCopy(bundle_file_, keep_file ? Store::kNo : Store::kYes);
    if (loaded) {
      if (keep_file) {
        log::Warnln("[Provider] {} file error: {}, the bundle file serves until it loads", name_,
                    own.error());
      }
      log::Infoln("[Provider] {} extract successful from bundle file", name_);
      return StartRefreshing(Age() > interval_);
    }
    log::Warnln("[Provider] {} read bundle file error: {}", name_, loaded.error());
  }
  const auto updated = Update();
  TRY(StartRefreshing(/*force=*/false));
  TRY(updated);
  return {};
}

Status Fetcher::LoadCopy(const BundleFile& read, Store store) {
  const uint64_t asked = ++asked_;
  StoredCopy copy = TRY(RunBlocking(read));
  const auto loaded = LoadBuf(Hashed(std::move(copy.bytes)), store, asked);
  updated_at_.Store(copy.modified);
  TRY(loaded);
  return {};
}

Result<bool> Fetcher::Update() {
  const uint64_t asked = ++asked_;
  const auto content = vehicle_->Read(tasks_.context(), hash_.Load());
  if (!content) {
    ++failures_;
    return Fail(content.error());
  }
  // A download without a body would leave the provider, and its copy, with nothing.
  const bool empty_body = content->bytes.empty() && content->hash == MakeHash({});
  if (empty_body && vehicle_->Type() != VehicleType::kFile) {
    ++failures_;
    return Fail("the response has no body");
  }
  return LoadBuf(*content, vehicle_->Type() == VehicleType::kFile ? Store::kNo : Store::kYes,
                 asked);
}

Result<bool> Fetcher::SideUpdate(std::string bytes) {
  return LoadBuf(Hashed(std::move(bytes)), Store::kYes, ++asked_);
}

Result<bool> Fetcher::LoadBuf(const Vehicle::Content& content, Store store, uint64_t asked) {
  const std::lock_guard lock(load_mutex_);
  if (content.hash == hash_.Load()) {
    if (store == Store::kYes) Touch(vehicle_->Path());
    updated_at_.Store(WallNow());
    failures_ = 0;
    latest_ = std::max(latest_, asked);
    return false;
  }
  // Confirmed as unchanged, but replaced by another load meanwhile.
  if (content.bytes.empty() && content.hash != MakeHash({})) return false;
  // Overtaken by a load that was asked for later and has ended first.
  if (asked < latest_) return false;

  const auto commit = RunBlocking([&] {
    auto parsed = parser_(content.bytes);
    if (content.bytes.size() > kLargeContent) platform::ReleaseFreeMemory();
    return parsed;
  });
  if (!commit) {
    ++failures_;
    return Fail(commit.error());
  }
  failures_ = 0;
  if (store == Store::kYes) TRY(vehicle_->Write(content.bytes));
  updated_at_.Store(WallNow());
  hash_.Store(content.hash);
  latest_ = asked;
  (*commit)();
  return true;
}

Status Fetcher::StartRefreshing(bool force) {
  if (vehicle_->Type() != VehicleType::kFile) {
    if (interval_ > 0s) tasks_.Spawn([this, force] { PullLoop(force); });
    return {};
  }
  auto changed = std::make_shared<Event>();
  FileWatcher watcher = TRY(WatchFile(vehicle_->Path(), [changed] { changed->Set(); }));
  tasks_.Spawn([this, changed, watcher = std::move(watcher)] {
    while (changed->Wait(tasks_.context())) {
      changed->Reset();
      UpdateWithLog();
    }
  });
  return {};
}

void Fetcher::PullLoop(bool force) {
  if (force) {
    log::Warnln("[Provider] {} not updated for a long time, force refresh", name_);
    UpdateWithLog();
  }
  // After a failure the back-off decides, however old the content is.
  Duration wait = failures_ > 0 ? NextWait() : std::min(interval_ - Age(), interval_);
  while (Sleep(tasks_.context(), wait) && !tasks_.context().IsDone()) {
    UpdateWithLog();
    wait = NextWait();
  }
}

Duration Fetcher::NextWait() const {
  const int failures = failures_;
  if (failures == 0) return interval_;
  return std::min(kFirstBackoff * (1 << std::min(failures, 20)), interval_);
}

Duration Fetcher::Age() const { return WallNow() - UpdatedAt(); }

void Fetcher::UpdateWithLog() {
  const auto changed = Update();
  if (!changed) {
    if (tasks_.context().IsDone()) return;
    log::Warnln("[Provider] {} pull error: {}", name_, changed.error());
  } else if (*changed) {
    log::Infoln("[Provider] {}'s content update", name_);
  } else {
    log::Debugln("[Provider] {}'s content doesn't change", name_);
  }
}

}  // namespace kestrune::resource
