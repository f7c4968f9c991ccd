// The "Time" and "Next" of whatever is updated on a schedule.
#pragma once

#include <QDateTime>
#include <chrono>
#include <optional>

namespace kestrune::app {

// "2026-12-01 21:05:00" in local time, and all zeros for none.
QString formatLocalDateTime(const std::optional<QDateTime>& time);

// All zeros unless updates are scheduled and there has been one.
QString nextUpdateText(bool scheduled, std::chrono::hours interval,
                       const std::optional<QDateTime>& last);

}  // namespace kestrune::app
