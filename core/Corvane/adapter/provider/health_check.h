// A provider's list of proxies, and the delay tests that keep their health current: against the
// provider's own URL and against those of the groups that use it. Any task may call it; its owner
// calls Close.
#pragma once

#include <atomic>

#include "core/Corvane/adapter/provider/name_filter.h"
#include "core/Corvane/adapter/provider/provider.h"
#include "core/Corvane/common/single_do.h"

namespace kestrune::provider {

class HealthCheck {
 public:
  HealthCheck(HealthCheckOptions options, std::vector<ProxyPtr> proxies);

  const std::string& url() const { return url_; }
  const IntRanges<uint16_t>& expected_status() const { return expected_status_; }

  std::vector<ProxyPtr> Proxies() const;
  size_t Count() const;
  // An automatic check tests the new list at once.
  void SetProxies(std::vector<ProxyPtr> proxies);

  // A group's URL, for the proxies that its filter matches. Its interval makes a check that has
  // none automatic, if it comes before Start.
  void Register(std::string_view url, const IntRanges<uint16_t>& expected_status,
                std::string_view filter, Duration interval);
  // Keeps a lazy check going for another interval.
  void Touch() { last_touch_.store(Now(), std::memory_order_relaxed); }

  void Start();
  // One run, which joins one that is under way or ended within the last second.
  void Check();
  void Close() { tasks_.Close(); }

 private:
  struct Target {
    IntRanges<uint16_t> expected_status;
    NamePatterns filters;
    bool tests_all = false;
  };

  void Process(Duration interval);
  void Run();

  const std::string url_;
  const IntRanges<uint16_t> expected_status_;
  const Duration timeout_;
  const bool lazy_;

  mutable std::mutex mutex_;
  std::vector<ProxyPtr> proxies_;
  std::map<std::string, Target> targets_;
  Duration interval_;
  bool automatic_ = false;

  std::atomic<TimePoint> last_touch_ = kExpired;
  Single<bool> single_run_{1s};
  TaskGroup tasks_;
};

}  // namespace kestrune::provider
