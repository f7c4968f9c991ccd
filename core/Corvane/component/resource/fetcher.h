// Loads a provider's content and keeps it fresh: at the start from the local copy, a bundled copy
// or the source, later on a timer (downloads) or when the file changes, and on demand. Content that
// does not parse is never taken on or stored, nor is any that a load asked for later has replaced
// already. Any task may call it; its owner calls Close.
#pragma once

#include <atomic>
#include <functional>

#include "core/Corvane/common/typed_value.h"
#include "core/Corvane/constant/provider.h"
#include "core/runtime/sync.h"
#include "core/runtime/task_group.h"

namespace kestrune::resource {

using WallTime = std::chrono::system_clock::time_point;

struct StoredCopy {
  std::string bytes;
  WallTime modified;
};
// Runs on the blocking pool.
using BundleFile = std::function<Result<StoredCopy>()>;

class Fetcher {
 public:
  // Puts parsed content in force. It must not call the fetcher.
  using Commit = std::function<void()>;
  // Runs on the blocking pool, one call at a time.
  using Parser = std::function<Result<Commit>(std::string_view bytes)>;

  // With an interval of 0 a download is only refreshed on demand.
  Fetcher(std::string name, Duration interval, VehiclePtr vehicle, BundleFile bundle_file,
          Parser parser);

  const std::string& Name() const { return name_; }
  const Vehicle& vehicle() const { return *vehicle_; }
  // When the content was last loaded or found unchanged; the epoch before that.
  WallTime UpdatedAt() const { return updated_at_.Load(); }

  // The first load. Refreshing starts even when it fails.
  Status Initial();
  // These give whether the content changed.
  Result<bool> Update();
  Result<bool> SideUpdate(std::string bytes);

  // Ends the refreshing and any download in progress.
  void Close() { tasks_.Close(); }

 private:
  enum class Store { kNo, kYes };

  // `asked` numbers the load by when its bytes were asked for.
  Result<bool> LoadBuf(const Vehicle::Content& content, Store store, uint64_t asked);
  Status LoadCopy(const BundleFile& read, Store store);
  Status StartRefreshing(bool force);
  void PullLoop(bool force);
  void UpdateWithLog();
  Duration NextWait() const;
  Duration Age() const;

  const std::string name_;
  const Duration interval_;
  const VehiclePtr vehicle_;
  const BundleFile bundle_file_;
  const Parser parser_;

  Mutex load_mutex_;
  std::atomic<uint64_t> asked_ = 0;
  // The latest load whose bytes are in force or were found to be: bytes asked for before that are
  // out of date, however late they come.
  uint64_t latest_ = 0;
  TypedValue<HashType> hash_;
  TypedValue<WallTime> updated_at_;
  std::atomic<int> failures_ = 0;
  TaskGroup tasks_;
};

// A provider whose content comes through a fetcher. Find it with dynamic_cast.
class Fetched {
 public:
  virtual ~Fetched() = default;
  virtual Fetcher& fetcher() = 0;
};

// A setting in whole seconds, kept within what the clocks can count.
Duration IntervalOf(int64_t seconds);

}  // namespace kestrune::resource
