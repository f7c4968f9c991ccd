// What the app reads from the core over its pipe: the answers to its calls and the events that the
// core sends, each a JSON document turned into the app's records. A record that reads must read
// back the same once written again, as the app keeps and resends some of them.
#include "app/core_link/core_event_bus.h"
#include "app/models/groups.h"
#include "app/models/log_entries.h"
#include "base/json.h"

using namespace kestrune;
using namespace kestrune::app;

namespace {

template <typename T>
void RoundTrip(const Value& value) {
  const Result<T> record = DecodeAs<T>(value);
  if (!record) return;
  const Result<T> again = DecodeAs<T>(Encode(*record));
  if (!again || !(*again == *record)) std::abort();
}

template <typename T>
void Read(const Value& value) {
  (void)DecodeAs<T>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Result<Value> parsed = ParseJson({reinterpret_cast<const char*>(data), size});
  if (!parsed) return 0;
  const Value& value = *parsed;

  // Events, each in a batch or alone.
  for (const Value& event : value.IsList() ? value.AsList() : ValueList{value}) {
    (void)DecodeAs<CoreEventType>(event["type"]);
    Read<Log>(event["data"]);
    RoundTrip<Delay>(event["data"]);
    RoundTrip<TrackerInfo>(event["data"]);
    RoundTrip<GeoUpdate>(event["data"]);
  }

  // Answers.
  RoundTrip<Traffic>(value);
  Read<QList<TrackerInfo>>(value);
  Read<QList<ExternalProvider>>(value);
  Read<std::optional<ExternalProvider>>(value);
  Read<TrafficStatistics>(value);
  for (const auto sortType :
       {ProxiesSortType::none, ProxiesSortType::name, ProxiesSortType::delay}) {
    GroupOrder order{.sortType = sortType};
    for (const Value& name : value["all"].AsList()) {
      order.delayMap[""][textOf(name)] = static_cast<int>(order.delayMap[""].size()) - 1;
      order.selectedMap[textOf(name)] = textOf(value["proxies"][name.AsString()]["now"]);
    }
    const Result<QList<Group>> groups = computeGroups(value, order);
    if (!groups) continue;
    (void)collectNodeNames(*groups);
    for (const Group& group : *groups) {
      (void)resolveRealProxy(group.name, *groups, order.selectedMap);
      (void)proxyGroupNamesFor(*groups, group.now.value_or(QString()));
    }
  }
  return 0;
}
