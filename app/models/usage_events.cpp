#include "app/models/usage_events.h"

#include <QPointer>

namespace kestrune::app {
namespace {

struct Reporter {
  QPointer<QObject> context;
  std::function<void(const UsageEvent&)> report;
};

Reporter& reporter() {
  static Reporter instance;
  return instance;
}

}  // namespace

void reportUsageEvent(const QString& category, const QString& action, const QString& dimension) {
  if (reporter().context) reporter().report({category, action, dimension});
}

void setUsageReporter(QObject* context, std::function<void(const UsageEvent&)> report) {
  reporter() = {context, std::move(report)};
}

}  // namespace kestrune::app
