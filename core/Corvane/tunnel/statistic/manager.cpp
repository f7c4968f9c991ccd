#include "core/Corvane/tunnel/statistic/manager.h"

#include "platform/this_process.h"

namespace kestrune::statistic {

Manager& GlobalManager() {
  static auto* const manager = new Manager();
  return *manager;
}

Manager::Manager() : ticker_([this] { Tick(); }) { ticker_.Reset(1s); }

void Manager::Tick() {
  ticker_.Reset(1s);
  const std::lock_guard lock(tick_mutex_);
  for (Counters* counters : {&direct_, &proxied_}) {
    const Traffic now{counters->upload, counters->download};
    const Traffic before = std::exchange(counters->at_last_tick, now);
    counters->last_second = {now.upload - before.upload, now.download - before.download};
  }
}

void Manager::SetRequestHook(RequestHook hook) {
  request_hook_.Store(hook ? std::make_shared<const RequestHook>(std::move(hook)) : nullptr);
}

void Manager::Join(const TrackerPtr& tracker) {
  // Listed first, so that whoever hears of a connection can also find it.
  connections_.Store(tracker->ID(), tracker);
  if (const auto hook = request_hook_.Load()) (*hook)(tracker);
}

TrackerPtr Manager::Get(std::string_view id) const {
  const auto parsed = UUID::Parse(id);
  const auto listed = parsed ? connections_.Load(*parsed) : std::nullopt;
  return listed ? listed->lock() : nullptr;
}

void Manager::Range(const std::function<bool(const TrackerPtr&)>& visit) const {
  connections_.Range([&](const UUID&, const std::weak_ptr<Tracker>& listed) {
    const TrackerPtr tracker = listed.lock();
    return !tracker || visit(tracker);
  });
}

Traffic Manager::NowTraffic(bool only_proxy) const {
  const std::lock_guard lock(tick_mutex_);
  if (only_proxy) return proxied_.last_second;
  return {proxied_.last_second.upload + direct_.last_second.upload,
          proxied_.last_second.download + direct_.last_second.download};
}

Traffic Manager::TotalTraffic(bool only_proxy) const {
  if (only_proxy) return {proxied_.upload, proxied_.download};
  return {proxied_.upload + direct_.upload, proxied_.download + direct_.download};
}

void Manager::ResetStatistic() {
  const std::lock_guard lock(tick_mutex_);
  for (Counters* counters : {&direct_, &proxied_}) {
    counters->upload = counters->download = 0;
    counters->at_last_tick = counters->last_second = {};
  }
}

uint64_t Manager::Memory() {
  if (const auto sample = platform::ResidentMemory()) memory_ = *sample;
  return memory_;
}

Value Manager::Snapshot() const {
  Value connections;
  Range([&](const TrackerPtr& tracker) {
    connections.Append(tracker->Info());
    return true;
  });
  const Traffic total = TotalTraffic();
  Value snapshot = ValueMap{{"downloadTotal", total.download}, {"uploadTotal", total.upload}};
  snapshot.Set("connections", std::move(connections));
  snapshot.Set("memory", memory_.load());
  return snapshot;
}

}  // namespace kestrune::statistic
