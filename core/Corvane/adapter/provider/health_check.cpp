#include "core/Corvane/adapter/provider/health_check.h"

#include "base/text.h"
#include "core/Corvane/common/batch.h"
#include "core/Corvane/common/uuid.h"
#include "core/Corvane/log/log.h"

namespace kestrune::provider {
namespace {

constexpr size_t kTestsAtOnce = 10;
constexpr Duration kDefaultTimeout = 5s;

}  // namespace

HealthCheck::HealthCheck(HealthCheckOptions options, std::vector<ProxyPtr> proxies)
    : url_(options.url),
      expected_status_(url_.empty() ? IntRanges<uint16_t>() : options.expected_status),
      timeout_(options.timeout_ms > 0 ? options.timeout_ms * 1ms : kDefaultTimeout),
      lazy_(options.lazy),
      proxies_(std::move(proxies)),
      interval_(url_.empty() ? 0s : resource::IntervalOf(options.interval)) {
  if (!Trim(url_).empty()) {
    targets_[std::string(Trim(url_))] = {.expected_status = expected_status_, .tests_all = true};
  }
}

std::vector<ProxyPtr> HealthCheck::Proxies() const {
  const std::lock_guard lock(mutex_);
  return proxies_;
}

size_t HealthCheck::Count() const {
  const std::lock_guard lock(mutex_);
  return proxies_.size();
}

void HealthCheck::SetProxies(std::vector<ProxyPtr> proxies) {
  std::unique_lock lock(mutex_);
  proxies_.swap(proxies);
  const bool automatic = automatic_;
  lock.unlock();
  single_run_.Reset();  // a run over the old list does not stand for this one
  if (automatic) tasks_.Spawn([this] { Check(); }, Placement::kNextLoop);
}

void HealthCheck::Register(std::string_view url, const IntRanges<uint16_t>& expected_status,
                           std::string_view filter, Duration interval) {
  url = Trim(url);
  if (url.empty() || url == url_) return log::Debugln("ignore invalid health check url: {}", url);
  // The group has compiled the same text, so this holds; if not, testing all does no harm.
  const NamePatterns filters = NamePatterns::Compile(filter).value_or(NamePatterns());

  const std::lock_guard lock(mutex_);
  if (interval_ <= 0s) interval_ = interval;
  const auto [entry, is_new] = targets_.try_emplace(std::string(url), Target{expected_status});
  if (!is_new) log::Debugln("health check url: {} exists", url);
  Target& target = entry->second;
  target.tests_all |= filters.empty();
  target.filters.insert(target.filters.end(), filters.begin(), filters.end());
}

void HealthCheck::Start() {
  std::unique_lock lock(mutex_);
  if (interval_ <= 0s || std::exchange(automatic_, true)) return;
  const Duration interval = interval_;
  lock.unlock();
  tasks_.Spawn([this, interval] { Process(interval); }, Placement::kNextLoop);
}

void HealthCheck::Process(Duration interval) {
  const TimePoint start = Now();
  Check();
  // Ticks that fall due during a run are dropped.
  while (Sleep(tasks_.context(), interval - (Now() - start) % interval)) {
    const TimePoint touched = last_touch_;
    if (lazy_ && (touched == kExpired || Now() - touched >= interval)) {
      log::Debugln("Skip once health check because we are lazy");
    } else {
      Check();
    }
  }
}

void HealthCheck::Check() {
  if (Count() == 0) return;
  (void)single_run_.Do([this]() -> Result<bool> {
    Run();
    return true;
  });
}

void HealthCheck::Run() {
  std::unique_lock lock(mutex_);
  const std::vector<ProxyPtr> proxies = proxies_;
  const std::map<std::string, Target> targets = targets_;
  lock.unlock();

  const std::string id = NewUUIDV4().ToString();
  log::Debugln("Start New Health Checking {{{}}}", id);
  if (Trim(url_).empty())
    log::Debugln("Health Check has been skipped due to testUrl is empty, {{{}}}", id);
  const auto test = [&](Proxy& proxy, const std::string& url, const Target& target) {
    log::Debugln("Health Checking, proxy: {}, url: {}, id: {{{}}}", proxy.Name(), url, id);
    (void)proxy.URLTest(tasks_.context().WithTimeout(timeout_), url, target.expected_status);
    log::Debugln("Health Checked, proxy: {}, url: {}, alive: {}, delay: {} ms uid: {{{}}}",
                 proxy.Name(), url, proxy.AliveForTestUrl(url), proxy.LastDelayForTestUrl(url), id);
  };
  Batch<bool> tests({}, kTestsAtOnce);
  for (const auto& target : targets) {
    for (const ProxyPtr& proxy : proxies) {
      if (!target.second.tests_all && !target.second.filters.AnyMatches(proxy->Name())) continue;
      tests.Go("", [&]() -> Result<bool> {
        if (!tasks_.context().IsDone()) test(*proxy, target.first, target.second);
        return true;
      });
    }
  }
  tests.Wait();
  log::Debugln("Finish A Health Checking {{{}}}", id);
}

}  // namespace kestrune::provider
