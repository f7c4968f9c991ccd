// Keeps subscriptions, configuration files, modules and the geo databases fresh, as the settings
// ask. One run at a time. UI thread only.
#pragma once

#include <QDeadlineTimer>
#include <QTimer>

#include "app/core_link/geo_actions.h"
#include "app/profiles/config_actions.h"
#include "app/profiles/profiles_actions.h"

namespace kestrune::app {

// When each kind was last updated; nothing for never.
struct LastUpdates {
  std::optional<QDateTime> subscriptions;
  std::optional<QDateTime> configs;
  std::optional<QDateTime> modules;
};

// Nothing when every background update is switched off.
std::optional<std::chrono::milliseconds> nextBackgroundUpdateDelay(const AppSettingProps& settings,
                                                                   const LastUpdates& last,
                                                                   const QDateTime& now);

// Of the subscription that has waited longest.
std::optional<QDateTime> earliestSubscriptionUpdate(const QList<Profile>& profiles);

class BackgroundUpdates : public QObject {
 public:
  BackgroundUpdates(AppState& state, Notices& notices, ProfilesActions& profiles,
                    ConfigActions& configs, GeoActions& geo);

  // From now on a timer runs whatever falls due. What stays due after a run, because it failed, is
  // tried again after a minute, and then ever more rarely.
  void startScheduler();

  // At start-up and on each return to the foreground. Never fails.
  Future<void> runScheduledUpdates();

 private:
  Future<void> run(bool onTimer);
  Future<void> updateGeoIfDue();
  std::optional<std::chrono::milliseconds> nextDelay() const;
  void scheduleAutoUpdates();

  AppState& m_state;
  Notices& m_notices;
  ProfilesActions& m_profiles;
  ConfigActions& m_configs;
  GeoActions& m_geo;
  bool m_scheduling = false;
  bool m_running = false;
  std::chrono::milliseconds m_backOff{0};
  QDeadlineTimer m_notBefore;
  QTimer m_timer;
};

}  // namespace kestrune::app
