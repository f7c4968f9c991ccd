#include "app/core_link/core_event_bus.h"

#include "app/models/app_log.h"
#include "app/state/dependency_graph.h"

namespace kestrune::app {

CoreEventBus::CoreEventBus() {
  m_flushRequests.setSingleShot(true);
  m_flushRequests.setInterval(std::chrono::milliseconds(200));
  m_flushRequests.callOnTimeout(this, [this] { emit requested(std::exchange(m_requests, {})); });
}

void CoreEventBus::handlePushedMessages(const Value& events) {
  // Lists and counters that the events change are redrawn once for the batch.
  batchChanges([&] {
    if (!events.IsList()) return handleEvent(events);
    for (const Value& event : events.AsList()) handleEvent(event);
  });
}

void CoreEventBus::handleEvent(const Value& event) {
  if (!event.IsMap()) return;
  const Result<CoreEventType> type = DecodeAs<CoreEventType>(event["type"]);
  if (!type)
    return printLog(qformat("Unable to parse Core event: {}", type.error()), LogLevel::error);
  if (const Status status = dispatch(*type, event["data"]); !status) {
    printLog(qformat("Unable to dispatch Core event {}: {}", enumName(*type), status.error()),
             LogLevel::error);
  }
}

Status CoreEventBus::dispatch(CoreEventType type, const Value& data) {
  switch (type) {
    case CoreEventType::log:
      emit logged(TRY(DecodeAs<Log>(data)));
      break;
    case CoreEventType::delay:
      emit delayMeasured(TRY(DecodeAs<Delay>(data)));
      break;
    case CoreEventType::request:
      m_requests << TRY(DecodeAs<TrackerInfo>(data));
      if (!m_flushRequests.isActive()) m_flushRequests.start();
      break;
    case CoreEventType::loaded:
      emit providerLoaded(TRY(DecodeAs<QString>(data)));
      break;
    case CoreEventType::crash:
      printLog("Core lost: " + TRY(DecodeAs<QString>(data)), LogLevel::error);
      emit crashed();
      break;
    case CoreEventType::geoUpdate:
      emit geoUpdated(TRY(DecodeAs<GeoUpdate>(data)));
      break;
  }
  return {};
}

}  // namespace kestrune::app
