#include "core/Corvane/adapter/proxy/proxy.h"

#include <algorithm>
#include <atomic>

#include "base/time_text.h"
#include "base/value.h"
#include "core/Corvane/adapter/proxy/delay_request.h"
#include "core/Corvane/common/typed_value.h"

namespace kestrune::adapter {
namespace {

constexpr size_t kHistoryLength = 10;
// A control client may test any text as a URL, so only the URLs tested last keep their health. A
// group's own URL, tested at each of its health checks, stays unless that many others come between.
constexpr size_t kTestUrls = 128;

constinit std::atomic<bool> unified_delay = false;

TypedValue<DelayHook>& TheDelayHook() {
  static auto* const hook = new TypedValue<DelayHook>();
  return *hook;
}

void Note(ProxyState& state, bool alive, uint16_t delay) {
  state.alive = alive;
  if (state.history.size() == kHistoryLength) state.history.erase(state.history.begin());
  state.history.push_back({std::chrono::system_clock::now(), alive ? delay : uint16_t{0}});
}

Value HistoryRecord(const std::vector<DelayHistory>& history) {
  Value list = ValueList();
  for (const auto& [time, delay] : history) {
    list.Append(ValueMap{{"time", FormatRfc3339(time)}, {"delay", delay}});
  }
  return list;
}

Value InKeyOrder(ValueMap map) {
  std::map<std::string_view, Value*> order;
  for (auto& [key, value] : map) order[key] = &value;
  Value sorted;
  for (const auto& [key, value] : order) sorted.Set(key, std::move(*value));
  return sorted;
}

class TestedProxy final : public Proxy {
 public:
  explicit TestedProxy(ProxyAdapterPtr adapter) : adapter_(std::move(adapter)) {}

  ProxyAdapterPtr Adapter() const override { return adapter_; }
  const std::string& Name() const override { return adapter_->Name(); }
  AdapterType Type() const override { return adapter_->Type(); }
  std::string Addr() const override { return adapter_->Addr(); }
  kestrune::ProxyInfo ProxyInfo() const override { return adapter_->ProxyInfo(); }
  bool SupportUDP() override { return adapter_->SupportUDP(); }
  bool SupportUOT() override { return adapter_->SupportUOT(); }
  bool IsL3Protocol(const Metadata& metadata) override { return adapter_->IsL3Protocol(metadata); }
  void Close() override { adapter_->Close(); }
  ProxyPtr Unwrap(const Metadata& metadata, bool touch) override {
    return adapter_->Unwrap(metadata, touch);
  }
  Result<ConnPtr> DialContext(const Context& ctx, Metadata& metadata) override {
    return adapter_->DialContext(ctx, metadata);
  }
  Result<PacketConnPtr> ListenPacketContext(const Context& ctx, Metadata& metadata) override {
    return adapter_->ListenPacketContext(ctx, metadata);
  }

  bool AliveForTestUrl(std::string_view url) const override {
    const std::lock_guard lock(mutex_);
    const auto tested = by_url_.find(url);
    return (tested != by_url_.end() ? tested->second.state : general_).alive;
  }

  uint16_t LastDelayForTestUrl(std::string_view url) const override {
    const std::lock_guard lock(mutex_);
    const auto tested = by_url_.find(url);
    return tested != by_url_.end() && tested->second.state.alive
               ? tested->second.state.history.back().delay
               : kNoDelay;
  }

  std::vector<kestrune::DelayHistory> DelayHistory() const override {
    const std::lock_guard lock(mutex_);
    return general_.history;
  }

  std::map<std::string, ProxyState> ExtraDelayHistories() const override {
    const std::lock_guard lock(mutex_);
    std::map<std::string, ProxyState> states;
    for (const auto& [url, tested] : by_url_) states.emplace(url, tested.state);
    return states;
  }

  Result<uint16_t> URLTest(const Context& ctx, const std::string& url,
                           const IntRanges<uint16_t>& expected_status) override {
    const Result<TestResponse> response = RequestThrough(ctx, *adapter_, url, UnifiedDelay());
    // A test that was called off, as by a reload, says nothing about the proxy.
    if (!response && response.error().Is(kErrCanceled)) return Fail(response.error());
    // 0 and kNoDelay both stand for a failure.
    const auto delay = static_cast<uint16_t>(
        response ? std::clamp<int64_t>(response->delay / 1ms, 1, kNoDelay - 1) : 0);
    {
      const std::lock_guard lock(mutex_);
      Note(general_, response.has_value(), delay);
      Note(ForUrl(url), response && expected_status.Check(static_cast<uint16_t>(response->status)),
           delay);
    }
    if (const DelayHook hook = TheDelayHook().Load()) hook(url, Name(), delay);
    return response ? Result<uint16_t>(delay) : Fail(response.error());
  }

  Value MarshalJSON() override {
    Value json = adapter_->MarshalJSON();
    ValueMap& extra = json.Set("extra", ValueMap()).MutableMap();
    for (const auto& [url, state] : ExtraDelayHistories()) {
      extra.Set(url, ValueMap{{"alive", state.alive}, {"history", HistoryRecord(state.history)}});
    }
    std::unique_lock lock(mutex_);
    const ProxyState general = general_;
    lock.unlock();
    const kestrune::ProxyInfo info = ProxyInfo();
    for (auto& [key, value] : ValueMap{{"history", HistoryRecord(general.history)},
                                       {"alive", general.alive},
                                       {"name", Name()},
                                       {"udp", SupportUDP()},
                                       {"uot", SupportUOT()},
                                       {"xudp", info.xudp},
                                       {"tfo", info.tfo},
                                       {"mptcp", info.mptcp},
                                       {"smux", info.smux},
                                       {"interface", info.interface_name},
                                       {"routing-mark", info.routing_mark},
                                       {"provider-name", info.provider_name},
                                       {"dialer-proxy", info.dialer_proxy}}) {
      json.Set(key, std::move(value));
    }
    return InKeyOrder(std::move(json.MutableMap()));
  }

 private:
  struct Tested {
    ProxyState state;
    uint64_t last_test = 0;  // in the order of the proxy's tests
  };

  // Under the lock.
  ProxyState& ForUrl(const std::string& url) {
    auto found = by_url_.find(url);
    if (found == by_url_.end()) {
      if (by_url_.size() >= kTestUrls) {
        by_url_.erase(std::ranges::min_element(
            by_url_, {}, [](const auto& entry) { return entry.second.last_test; }));
      }
      found = by_url_.emplace(url, Tested{}).first;
    }
    found->second.last_test = ++tests_;
    return found->second.state;
  }

  const ProxyAdapterPtr adapter_;
  mutable std::mutex mutex_;
  ProxyState general_{.alive = true};
  std::map<std::string, Tested, std::less<>> by_url_;
  uint64_t tests_ = 0;
};

}  // namespace

ProxyPtr NewProxy(ProxyAdapterPtr adapter) {
  return std::make_shared<TestedProxy>(std::move(adapter));
}

void SetUnifiedDelay(bool enabled) { unified_delay = enabled; }
bool UnifiedDelay() { return unified_delay; }

void SetDelayHook(DelayHook hook) { TheDelayHook().Store(std::move(hook)); }

}  // namespace kestrune::adapter
