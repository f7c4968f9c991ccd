// What the updates of subscriptions, configuration files and modules have in common.
#pragma once

#include <QDateTime>
#include <chrono>
#include <optional>

#include "app/models/notices.h"
#include "base/result.h"

namespace kestrune::app {

struct RemoteUpdateResult {
  int updated = 0;
  std::optional<Error> error;  // the last one

  // Takes in the outcome of one item. A failure is also logged.
  void count(const Status& outcome);
};

// The last failure, else "Success" if anything was updated, as a desktop notification.
void showUpdateResult(Notices& notices, const RemoteUpdateResult& result);

// How long until an update is due, at most the interval and none at all for what was never updated
// or bears a time later than now: a clock that ran ahead made that time, and waiting for it to come
// round again would hold off every update until then.
std::chrono::microseconds timeUntilDue(std::chrono::microseconds interval,
                                       const std::optional<QDateTime>& lastUpdate,
                                       const QDateTime& now);
bool isUpdateDue(std::chrono::microseconds interval, const std::optional<QDateTime>& lastUpdate);

}  // namespace kestrune::app
