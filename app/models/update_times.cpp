#include "app/models/update_times.h"

#include "app/models/date_text.h"

namespace kestrune::app {

QString formatLocalDateTime(const std::optional<QDateTime>& time) {
  return time ? formatDateTimeText(time->toLocalTime()) : "0000-00-00 00:00:00";
}

QString nextUpdateText(bool scheduled, std::chrono::hours interval,
                       const std::optional<QDateTime>& last) {
  if (!scheduled || !last) return formatLocalDateTime(std::nullopt);
  return formatLocalDateTime(last->addSecs(std::chrono::seconds(interval).count()));
}

}  // namespace kestrune::app
