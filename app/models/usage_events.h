// What the user did, for the usage reporter. Events go nowhere until one is installed. They must
// never carry a URL, a key or anything else that the user typed. UI thread only.
#pragma once

#include <QObject>
#include <QString>
#include <functional>

namespace kestrune::app {

struct UsageEvent {
  QString category;
  QString action;
  QString dimension;
};

void reportUsageEvent(const QString& category, const QString& action,
                      const QString& dimension = {});

// From now on `report` gets each event, for as long as `context` lives.
void setUsageReporter(QObject* context, std::function<void(const UsageEvent&)> report);

}  // namespace kestrune::app
