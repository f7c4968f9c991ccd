// The whole app but its window: the state and every service, wired together. Pages are given an
// App& and reach all they need through it. UI thread only.
//
//   App app(AppPaths::standard());
//   app.load();      // then build the window, or the failure page
//   app.start();     // after the first frame
//   app.shutdown();  // then end the process
#pragma once

#include "app/core_link/geo_actions.h"
#include "app/core_link/helper_setup.h"
#include "app/core_link/proxies_actions.h"
#include "app/core_link/traffic_monitor.h"
#include "app/database/settings_store.h"
#include "app/profiles/clipboard_watcher.h"
#include "app/profiles/config_actions.h"
#include "app/shell/background_updates.h"
#include "app/shell/single_instance.h"

namespace kestrune::app {

class RootController;

class App : public QObject {
  Q_OBJECT

 public:
  // Touches nothing yet.
  explicit App(const AppPaths& paths);
  ~App() override;

  // Takes the single-instance lock and loads the settings, the profiles and the language.
  // kErrAlreadyRunning: call instance.handOver() and end with 0.
  // kErrPreferencesCorrupt: ask, call preferences.setAside() if the user agrees, and end.
  Future<void> load();

  // Starts the core, applies the profile, switches on if the settings say so, sets state.init and
  // begins the background updates. Never fails: what goes wrong is logged or shown.
  Future<void> start();

  // Settings are saved shortly after each change; this does it now.
  Future<void> savePreferences();

  // Writes what is pending and stops the core. Later calls join the first. After clearing the
  // user's data, pass false so that the settings are not written again.
  Future<void> shutdown(bool saveSettings = true);

  // What the desktop tells the app. The foreground, the network and the brightness go straight
  // into `state`.
  void handleSleepWake(bool sleeping);
  void handleMemoryPressure();

  const AppPaths paths;
  SingleInstance instance;
  AppState state;
  Notices notices;

  Preferences preferences;
  AppDatabase database;
  SettingsStore settings;
  ProfileList profileList;
  StatisticsStore statistics;
  LogStore vpnLog;
  LogStore proxyLog;
  LogStore dnsLog;

  // Starts the core with the rights that TUN mode needs, where it is installed.
  WindowsHelperClient helperClient;
  HelperSetup helperSetup;
  CoreApi core;
  AppHttpService http;
  GeoActions geo;
  SetupActions setup;
  ProxiesActions proxies;
  TrafficMonitor traffic;

  // How far away a name server is, in milliseconds; the network page asks it. Tests give one that
  // stays on loopback.
  using Probe = std::function<Future<int>(QObject* context, QString address)>;
  Probe nameServerProbe;

 private:
  std::unique_ptr<ProfileServices> m_profileServices;

 public:
  ProfilesActions profiles;
  ConfigActions configs;
  ClipboardWatcher clipboard;
  BackgroundUpdates updates;

 signals:
  // A page emits it when the user asks whether there is a newer version.
  void updateCheckRequested();
  // Asks the window for a tab's first page.
  void mainPageRequested(PageLabel label);
  // The user's data is gone: the app must end without saving anything.
  void dataCleared();

 private:
  std::unique_ptr<RootController> m_controller;  // from load() to shutdown()
  std::optional<Future<void>> m_shutdown;
};

}  // namespace kestrune::app
