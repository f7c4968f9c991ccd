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

// What was never updated is always due.
bool isUpdateDue(std::chrono::microseconds interval, const std::optional<QDateTime>& lastUpdate);

}  // namespace kestrune::app
