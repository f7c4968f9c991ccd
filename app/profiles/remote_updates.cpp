/*
 * Gathers the outcomes of a batch of updates into a single notification, and works out from the
 * last update's time whether the next is due.
 */
#include "app/profiles/remote_updates.h"

#include <algorithm>

#include "app/l10n/app_strings.h"
#include "app/models/app_log.h"
#include "app/state/qt_text.h"

namespace kestrune::app {

void RemoteUpdateResult::count(const Status& outcome) {
  if (outcome) {
    ++updated;
    return;
  }
  // Replaces any earlier error, so only the log keeps them all.
  error = outcome.error();
  printLog(toQString(*error), LogLevel::warning);
}

void showUpdateResult(Notices& notices, const RemoteUpdateResult& result) {
  // One failure hides any number of successes; with neither, nothing is shown.
  if (result.error) {
    notices.showDesktopNotification(toQString(*result.error));
  } else if (result.updated > 0) {
    notices.showDesktopNotification(AppStrings::success());
  }
}

std::chrono::microseconds timeUntilDue(std::chrono::microseconds interval,
                                       const std::optional<QDateTime>& lastUpdate,
                                       const QDateTime& now) {
  if (!lastUpdate || *lastUpdate > now) return {};
  // With a 60-minute interval, 45 minutes elapsed leave 15; 90 would give -30, raised to zero,
  // which isUpdateDue relies on.
  return std::max(interval - std::chrono::milliseconds(lastUpdate->msecsTo(now)),
                  std::chrono::microseconds(0));
}

bool isUpdateDue(std::chrono::microseconds interval, const std::optional<QDateTime>& lastUpdate) {
  return timeUntilDue(interval, lastUpdate, QDateTime::currentDateTime()) ==
         std::chrono::microseconds(0);
}

}  // namespace kestrune::app
