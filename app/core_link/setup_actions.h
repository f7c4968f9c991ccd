// Keeps the core in the state that the app wants: running, initialised, holding the current
// profile's configuration, and listening while the switch is on. The switch is never left on over
// a core that has no working configuration or is gone: it goes off, and Notices says why.
// UI thread only.
#pragma once

#include <QElapsedTimer>
#include <QTimer>

#include "app/core_link/core_api.h"
#include "app/database/profile_list.h"
#include "app/models/app_paths.h"
#include "app/models/notices.h"
#include "app/state/async_lock.h"
#include "app/state/debouncer.h"

namespace kestrune::app {

// Asked before the core is: the system's proxy would point at whatever program has the port until
// the core's refusal came.
Status checkPortIsFree(int port);

struct PreparedConfig {
  QByteArray yaml;
  QString digest;
  SetupParams params;
  std::pair<int, int> localPorts;  // the local proxy's HTTP and SOCKS, as compiled
};

struct ApplyOptions {
  bool force = false;               // also when the configuration is the one that the core has
  bool quiet = false;               // without the loading flag
  bool restartConnections = false;  // close the open connections afterwards
};

class SetupActions : public QObject {
 public:
  // The steps of a set-up that belong to other layers.
  struct Steps {
    // Destroying `owner` ends the compile, and what it runs, at once.
    std::function<Future<PreparedConfig>(QObject* owner)> prepareConfig;
    std::function<Future<void>()> refreshGroupsAndProviders;
    // Asked before TUN mode is applied; false when the helper service was installed just now, so
    // that the core is started again through it first.
    std::function<Future<bool>(bool tunWanted)> authorizeTun;
  };

  SetupActions(AppState& state, const AppPaths& paths, Notices& notices, CoreApi& core,
               ProfileList& profiles, Steps steps);

  // The switch. Switching on starts the core again if it is gone, and is ignored until start-up has
  // finished unless `reapply` is set. A failure has been shown by the time the future has it.
  Future<void> updateStatus(bool start, bool reapply = false);
  // What the user's switch does. Switched on before start-up has finished, it is switched on once
  // start-up has, unless start-up has switched it on meanwhile.
  Future<void> toggleConnection();
  void changeMode(Mode mode);

  // Compiles the current profile and has the core load it. A failure is logged, and shown unless
  // the apply was quiet and the core carries on as before.
  Future<void> applyProfileNow(ApplyOptions options = {});
  // The last of a burst runs, forced if any of them was.
  void applyProfileDebounced(ApplyOptions options = {});

  // Sends the live settings.
  void updateConfigDebounced();
  // Stops the listeners while the app is suspended, and starts them again after.
  void followSuspension();
  void applyConnectPolicy();

  // Restarts the core and brings it to the wanted state. Requests during that share the restart.
  Future<void> requestCoreConnect();

  // The two steps of start-up. Neither fails.
  Future<void> reattachCore();
  Future<void> runAutoSetup();

 private:
  Future<void> bringUpCore(bool fresh);
  Future<void> connectCore();
  int recordStartRequest(bool start);
  Future<void> handleStart(int request, bool reapply);
  Future<void> handleStop(int request);
  Future<void> runListenerStep();
  Future<void> runReportedSetup(ApplyOptions options);
  Future<void> runSetupTask(ApplyOptions options);
  Future<void> applyCompiledConfig(PreparedConfig config, bool restartConnections, int core);
  Future<void> runUpdateConfig();
  // A local proxy port that the core could not open, with the switch on, may be one that the
  // settings have since moved from: the core is given the current ones, and if it can't open what
  // they name either, the switch goes off with its words.
  Future<void> reapplyAfterPortFailure(const Status& status);
  // Whether the core was started again because the helper service was installed just now.
  Future<bool> authorizeTun();
  // The core that runs and has been initialised, or 0 when there is none.
  int readyCore() const;
  // The steps of a set-up or a live update go to the core that it began with and to no other: once
  // that one is gone, a call would wait for the next one and reach it before it was initialised and
  // set up. The step fails as the lost link that the crash notice tells of.
  Status checkCoreStays(int core) const;
  void handleCrash();
  void switchOffBecause(const QString& reason);
  void announceDisconnect();

  AppState& m_state;
  AppPaths m_paths;
  Notices& m_notices;
  CoreApi& m_core;
  ProfileList& m_profiles;
  Steps m_steps;

  std::optional<QString> m_appliedDigest;  // none while the core has no configuration of ours
  int m_startRequest = 0;                  // the latest; the handler of an older one gives up
  int m_suspensionChanges = 0;             // the step of an older change leaves the port alone
  int m_connectRequests = 0;
  Future<void> m_connect;
  bool m_autoSetupPending = true;
  bool m_startWhenStarted = false;
  ApplyOptions m_pendingApply;
  AsyncLock m_setupLock;
  AsyncLock m_listenerLock;
  bool m_listening = false;            // as last asked of the core
  std::pair<int, int> m_openedPorts;   // the local proxy's HTTP and SOCKS, when last found free
  std::pair<int, int> m_appliedPorts;  // the same, of the configuration that the core last took
  Debouncer m_debouncer;
  QElapsedTimer m_sinceStart;
  QTimer m_ticker;
};

}  // namespace kestrune::app
