// What the core reports unasked, as typed signals. An event that can't be read is logged and
// dropped; the rest of its batch still counts.
#pragma once

#include <QObject>
#include <QTimer>

#include "app/models/core_records.h"

namespace kestrune::app {

KESTRUNE_ENUM(CoreEventType, log, delay, request, loaded, crash, geoUpdate)

class CoreEventBus : public QObject {
  Q_OBJECT

 public:
  CoreEventBus();

  // A list of events, or a single one.
  void handlePushedMessages(const Value& events);

 signals:
  void logged(const kestrune::app::Log& line);
  void delayMeasured(const kestrune::app::Delay& delay);
  // New connections, gathered for 200 ms.
  void requested(const QList<kestrune::app::TrackerInfo>& connections);
  void providerLoaded(const QString& name);
  void crashed();
  void geoUpdated(const kestrune::app::GeoUpdate& update);

 private:
  void handleEvent(const Value& event);
  Status dispatch(CoreEventType type, const Value& data);

  QList<TrackerInfo> m_requests;
  QTimer m_flushRequests;
};

}  // namespace kestrune::app
