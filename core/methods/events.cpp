#include "core/methods/events.h"

#include "base/json.h"

#include "core/Corvane/adapter/proxy/proxy.h"
#include "core/Corvane/component/updater/geo_updater.h"
#include "core/Corvane/hub/executor/executor.h"
#include "core/Corvane/log/subscription.h"
#include "core/Corvane/tunnel/statistic/manager.h"

namespace kestrune::methods {
namespace {

Value GeoUpdateRecord(const updater::GeoUpdateStatus& status) {
  Value record = ValueMap{{"type", status.type}, {"updating", status.updating}};
  if (status.skipped) record.Set("skipped", true);
  if (status.error) record.Set("error", status.error->text());
  return record;
}

}  // namespace

Value DelayRecord(std::string_view url, std::string_view name, uint16_t delay) {
  return ValueMap{{"url", url}, {"name", name}, {"value", delay == 0 ? -1 : delay}};
}

Events::Events(link::Link& link) {
  adapter::SetDelayHook([this](const std::string& url, const std::string& name, uint16_t delay) {
    PostPriority("delay", DelayRecord(url, name, delay));
  });
  executor::SetLoadedHook([this](const std::string& name) { PostPriority("loaded", name); });
  updater::SetGeoUpdateHook([this](const updater::GeoUpdateStatus& status) {
    PostPriority("geoUpdate", GeoUpdateRecord(status));
  });
  statistic::GlobalManager().SetRequestHook([this](const statistic::TrackerPtr& tracker) {
    batcher_.PostBulk({"request", [tracker](std::string& out) { tracker->AppendInfo(out); }});
  });
  Spawn([this, &link] {
    batcher_.Run({}, [&](std::string_view batch) { link.Push("message", batch); });
  });
}

void Events::AddTo(link::MethodTable& table) {
  table["startLog"] = link::Bind(this, &Events::StartLog);
  table["stopLog"] = link::Bind(this, &Events::StopLog);
}

void Events::PostPriority(std::string_view type, Value data) {
  batcher_.PostPriority(
      {type, [data = std::move(data)](std::string& out) { AppendJson(out, data); }});
}

void Events::StartLog() {
  const std::lock_guard lock(log_lock_);
  if (log_forwarder_) return;
  log_forwarder_ = std::make_unique<TaskGroup>();
  log_forwarder_->Spawn([this, ctx = log_forwarder_->context(),
                         entries = std::make_unique<log::Subscription>(std::nullopt)] {
    while (Result<log::Event> entry = entries->events().Receive(ctx)) {
      batcher_.PostBulk({"log", [entry = std::move(*entry)](std::string& out) {
                           JsonObjectWriter record(out);
                           record.Field("LogLevel", ToString(entry.level));
                           record.Field("Payload", entry.payload);
                         }});
    }
  });
}

void Events::StopLog() {
  const std::lock_guard lock(log_lock_);
  if (log_forwarder_) std::exchange(log_forwarder_, nullptr)->Close();
}

}  // namespace kestrune::methods
