/*
 * Works out when the next background update is due and keeps a single-shot timer set for it. When
 * the timer fires, the due time is worked out afresh, and either a run begins or the timer is set
 * again. A run takes subscriptions, configurations and modules, and geo data in turn, then sets a
 * back-off if something is still due and schedules the next wait. `m_running` keeps runs from
 * overlapping, and `m_notBefore` holds the back-off's end, which both the timer's callback and the
 * scheduling respect.
 */
#include "app/shell/background_updates.h"

#include <algorithm>

#include "app/models/app_log.h"
#include "app/state/coroutine.h"

namespace kestrune::app {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kShortestDelay = std::chrono::seconds(1);
// Timers stand still while the machine sleeps, so a long wait is taken in pieces.
constexpr milliseconds kLongestDelay = std::chrono::hours(1);
constexpr milliseconds kFirstBackOff = std::chrono::minutes(1);

}  // namespace

// Gives the shortest wait among the kinds that are switched on, or nothing if all are off. With
// subscriptions due in 5 hours and geo data in 2 days, the result is 5 hours.
std::optional<milliseconds> nextBackgroundUpdateDelay(const AppSettingProps& settings,
                                                      const LastUpdates& last,
                                                      const QDateTime& now) {
  std::optional<milliseconds> soonest;
  const auto consider = [&](bool enabled, milliseconds interval,
                            const std::optional<QDateTime>& lastRun) {
    if (!enabled) return;
    // Rounded up, since a remainder cut down to 0 would count as due a moment too early.
    const milliseconds left = std::chrono::ceil<milliseconds>(timeUntilDue(interval, lastRun, now));
    soonest = std::min(left, soonest.value_or(milliseconds::max()));
  };
  using std::chrono::days;
  consider(settings.subscriptionBackgroundUpdate,
           std::chrono::hours(settings.subscriptionUpdateIntervalHours), last.subscriptions);
  consider(settings.configBackgroundUpdate, days(settings.configUpdateIntervalDays), last.configs);
  consider(settings.moduleBackgroundUpdate, days(settings.moduleUpdateIntervalDays), last.modules);
  consider(settings.geoBackgroundUpdate, days(settings.geoUpdateIntervalDays),
           parseOptionalDate(settings.geoLastUpdate));
  return soonest;
}

// The profile updated longest ago decides when subscriptions are due. Profiles without an address
// or a last update are passed over, and if no others exist the result is empty.
std::optional<QDateTime> earliestSubscriptionUpdate(const QList<Profile>& profiles) {
  std::optional<QDateTime> earliest;
  for (const Profile& profile : profiles) {
    if (profile.url.isEmpty() || !profile.lastUpdateDate) continue;
    if (!earliest || *profile.lastUpdateDate < *earliest) earliest = profile.lastUpdateDate;
  }
  return earliest;
}

BackgroundUpdates::BackgroundUpdates(AppState& state, Notices& notices, ProfilesActions& profiles,
                                     ConfigActions& configs, GeoActions& geo)
    : m_state(state), m_notices(notices), m_profiles(profiles), m_configs(configs), m_geo(geo) {
  m_timer.setSingleShot(true);
  m_timer.callOnTimeout(this, [this] {
    // The timer may fire before anything is due, as a long wait is cut to an hour and the settings
    // may have changed meanwhile.
    if (nextDelay() == milliseconds(0) && m_notBefore.hasExpired()) {
      run(true);
    } else {
      scheduleAutoUpdates();
    }
  });
}

void BackgroundUpdates::startScheduler() {
  // Until this is set, a run that ends leaves the timer alone.
  m_scheduling = true;
  effect(this, [this] { scheduleAutoUpdates(); });
}

Future<void> BackgroundUpdates::runScheduledUpdates() { return run(false); }

Future<void> BackgroundUpdates::run(bool onTimer) {
  // A call during a run returns at once. A timer spent on such a call is not lost, as the run
  // under way sets it again when it ends.
  if (std::exchange(m_running, true)) co_return {};
  // Each step reports its own failures, and the next runs all the same.
  Status step;
  if (!onTimer) {
    step = AWAIT_RESULT(m_state.appSetting.peek().subscriptionUpdateOnOpen
                            ? m_profiles.updateProfiles(true)
                            : m_profiles.autoUpdateProfiles());
  } else if (m_state.appSetting.peek().subscriptionBackgroundUpdate) {
    step = AWAIT_RESULT(m_profiles.updateProfiles());
  }
  step = AWAIT_RESULT(m_configs.autoUpdateConfigsAndModules());
  if (!step) logFailure("update configurations", step.error());
  step = AWAIT_RESULT(updateGeoIfDue());
  if (!step) {
    logFailure("update geo data", step.error());
    if (m_state.appSetting.peek().geoUpdateRemind)
      m_notices.showDesktopNotification(toQString(step.error()));
  }

  // Something still due right after a run would start the next one almost at once, so the wait
  // doubles each time: from 0 it is raised to 1 minute, then goes 2, 4, 8, 16, 32, and 64 is cut
  // to 60. A run that leaves nothing due sets it back to 0. With every kind off, `nextDelay` is
  // empty, which does not equal 0 either.
  const bool isStillDue = nextDelay() == milliseconds(0);
  m_backOff =
      isStillDue ? std::clamp(2 * m_backOff, kFirstBackOff, kLongestDelay) : milliseconds(0);
  m_notBefore.setRemainingTime(m_backOff);
  m_running = false;
  if (m_scheduling) scheduleAutoUpdates();
  co_return {};
}

Future<void> BackgroundUpdates::updateGeoIfDue() {
  const AppSettingProps& settings = m_state.appSetting.peek();
  const std::chrono::days interval(settings.geoUpdateIntervalDays);
  if (!settings.geoBackgroundUpdate ||
      !isUpdateDue(interval, parseOptionalDate(settings.geoLastUpdate)))
    return {};
  // The second resource is asked for only once the first is done, never alongside it.
  return m_geo.updateGeoResource(GeoResource::MMDB).then(this, [this] {
    return m_geo.updateGeoResource(GeoResource::ASN);
  });
}

std::optional<milliseconds> BackgroundUpdates::nextDelay() const {
  const LastUpdates last{earliestSubscriptionUpdate(m_state.profiles.get()),
                         m_configs.files()->lastConfigUpdateTime(),
                         latestModuleUpdate(m_configs.modules().get())};
  return nextBackgroundUpdateDelay(m_state.appSetting.get(), last, QDateTime::currentDateTime());
}

void BackgroundUpdates::scheduleAutoUpdates() {
  const std::optional<milliseconds> due = nextDelay();
  if (!due) return m_timer.stop();
  // The later of the due time and the back-off's end counts. Due now with 4 minutes of back-off
  // left waits 4 minutes; due now with none left waits 1 second; due in 5 hours waits 1 hour and
  // is then looked at again.
  const milliseconds wait = std::max(*due, milliseconds(m_notBefore.remainingTime()));
  m_timer.start(std::clamp(wait, kShortestDelay, kLongestDelay));
}

}  // namespace kestrune::app
