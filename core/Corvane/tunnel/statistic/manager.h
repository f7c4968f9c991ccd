// The open connections, and the traffic that has passed. Any task may call it.
#pragma once

#include <atomic>
#include <functional>

#include "core/Corvane/common/map.h"
#include "core/Corvane/common/typed_value.h"
#include "core/Corvane/tunnel/statistic/tracker.h"
#include "core/runtime/timer.h"

namespace kestrune::statistic {

// In bytes. Upload is what goes towards the remote side.
struct Traffic {
  int64_t upload = 0;
  int64_t download = 0;
};

class Manager {
 public:
  using RequestHook = std::function<void(const TrackerPtr&)>;

  // It hears of each new connection, on that connection's task, and must not wait.
  void SetRequestHook(RequestHook hook);

  // Null when no such connection is open.
  TrackerPtr Get(std::string_view id) const;
  // Until the visitor gives false. It may wait, and may close trackers.
  void Range(const std::function<bool(const TrackerPtr&)>& visit) const;

  // In the last whole second, and since the start or the last reset. Proxied traffic is whatever
  // did not leave through the adapter named DIRECT.
  Traffic NowTraffic(bool only_proxy = false) const;
  Traffic TotalTraffic(bool only_proxy = false) const;
  void ResetStatistic();

  // Samples the resident memory of the process, in bytes.
  uint64_t Memory();
  // The totals, the open connections and the last memory sample, in their JSON form.
  Value Snapshot() const;

 private:
  friend class Tracker;
  friend Manager& GlobalManager();

  // A byte is counted in one place only; rates and sums are worked out from these.
  struct alignas(64) Counters {
    std::atomic<int64_t> upload = 0;
    std::atomic<int64_t> download = 0;
    Traffic at_last_tick;
    Traffic last_second;
  };
  struct IdHash {
    size_t operator()(const UUID& id) const { return LoadLittleEndian<uint64_t>(id.bytes); }
  };

  Manager();
  void Join(const TrackerPtr& tracker);
  void Leave(const UUID& id) { connections_.Delete(id); }
  void Tick();

  Map<UUID, std::weak_ptr<Tracker>, IdHash> connections_;
  TypedValue<std::shared_ptr<const RequestHook>> request_hook_;
  mutable std::mutex tick_mutex_;
  Counters direct_;
  Counters proxied_;
  std::atomic<uint64_t> memory_ = 0;
  Timer ticker_;
};

// The one of this process.
Manager& GlobalManager();

}  // namespace kestrune::statistic
