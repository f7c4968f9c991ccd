#include "core/Corvane/transport/xhttp/reuse.h"

namespace kestrune::xhttp {

namespace {
constexpr int32_t kUnlimitedRequests = (1 << 30) - 1;
}  // namespace

struct ReuseManager::Entry {
  TransportPtr transport;
  std::atomic<int32_t> open_usage = 0;
  std::atomic<int32_t> left_requests = 0;
  std::atomic<int32_t> reuse_count = 0;
  int32_t max_reuse_times = 0;
  std::optional<TimePoint> unreusable_at;
  std::atomic<bool> closed = false;

  bool Expired(TimePoint now) const { return unreusable_at && *unreusable_at < now; }
  void CloseOnce() {
    if (!closed.exchange(true)) transport->CloseIdleConnections();
  }
  void Release() {
    int32_t left = open_usage.fetch_sub(1) - 1;
    if (left < 0) {
      open_usage = 0;
      left = 0;
    }
    if (left != 0) return;
    if (left_requests.load() <= 0 ||
        (max_reuse_times > 0 && reuse_count.load() >= max_reuse_times) || Expired(Now()))
      CloseOnce();
  }
};

namespace {

// One connection's use of a shared transport.
class ReuseTransport final : public Transport {
 public:
  explicit ReuseTransport(std::shared_ptr<ReuseManager::Entry> entry) : entry_(std::move(entry)) {}
  ~ReuseTransport() override { entry_->Release(); }

  Result<http::CallPtr> Open(const Context& ctx, const http::RequestHead& request,
                             bool has_body) override {
    return entry_->transport->Open(ctx, request, has_body);
  }
  Result<http::Response> Do(const Context& ctx, http::RequestHead request, ByteView body,
                            const http::CallSeen& seen) override {
    return entry_->transport->Do(ctx, std::move(request), body, seen);
  }
  // The transport is shared: it closes when its entry does.
  void CloseIdleConnections() override {}

 private:
  const std::shared_ptr<ReuseManager::Entry> entry_;
};

int32_t Clamp(int64_t value) {
  return static_cast<int32_t>(std::min<int64_t>(value, std::numeric_limits<int32_t>::max()));
}

}  // namespace

Result<std::shared_ptr<ReuseManager>> ReuseManager::New(const std::optional<ReuseConfig>& config,
                                                        TransportMaker maker) {
  if (!config) return std::shared_ptr<ReuseManager>();
  const ReuseConfig::ManagerLimits manager = TRY(config->ResolveManagerConfig());
  std::shared_ptr<ReuseManager> made(new ReuseManager());
  made->limits_ = TRY(config->ResolveEntryConfig());
  made->max_concurrency_ = manager.concurrency.Rand();
  made->max_connections_ = manager.connections.Rand();
  made->maker_ = std::move(maker);
  return made;
}

TransportPtr ReuseManager::GetTransport() {
  const std::lock_guard lock(mutex_);
  const TimePoint now = Now();
  CleanUp(now);
  std::shared_ptr<Entry> entry;
  if (!entries_.empty() &&
      (max_connections_ <= 0 || static_cast<int64_t>(entries_.size()) >= max_connections_))
    entry = Pick();
  if (entry) {
    ++entry->reuse_count;
  } else {
    entry = std::make_shared<Entry>();
    entry->transport = maker_();
    entry->left_requests =
        limits_.request_times.max > 0 ? Clamp(limits_.request_times.Rand()) : kUnlimitedRequests;
    if (limits_.reusable_secs.max > 0)
      entry->unreusable_at = now + std::chrono::seconds(limits_.reusable_secs.Rand());
    if (limits_.reuse_times.max > 0) entry->max_reuse_times = Clamp(limits_.reuse_times.Rand());
    entries_.push_back(entry);
  }
  ++entry->open_usage;
  if (entry->left_requests.load() > 0) --entry->left_requests;
  return std::make_shared<ReuseTransport>(entry);
}

void ReuseManager::Close() {
  const std::lock_guard lock(mutex_);
  for (const auto& entry : entries_) entry->CloseOnce();
  entries_.clear();
}

void ReuseManager::CleanUp(TimePoint now) {
  std::erase_if(entries_, [now](const std::shared_ptr<Entry>& entry) {
    if (entry->closed.load()) return true;
    const bool idle = entry->open_usage.load() == 0;
    if (idle && (entry->left_requests.load() <= 0 || entry->Expired(now))) {
      entry->CloseOnce();
      return true;
    }
    return false;
  });
}

std::shared_ptr<ReuseManager::Entry> ReuseManager::Pick() const {
  std::shared_ptr<Entry> best;
  for (const auto& entry : entries_) {
    if (entry->closed.load() || entry->left_requests.load() <= 0) continue;
    if (entry->max_reuse_times > 0 && entry->reuse_count.load() >= entry->max_reuse_times) continue;
    if (max_concurrency_ > 0 && entry->open_usage.load() >= max_concurrency_) continue;
    if (!best || entry->open_usage.load() < best->open_usage.load()) best = entry;
  }
  return best;
}

}  // namespace kestrune::xhttp
