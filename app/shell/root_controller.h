// Lets effects follow from changes of the state: saving the settings, carrying them to the core,
// and following the profile, the network, the scenes and the foreground. Most act through a
// debouncer, so that a burst of changes costs one action.
#pragma once

#include "app/shell/app.h"

namespace kestrune::app {

class RootController : public QObject {
 public:
  explicit RootController(App& app);

  void handleSleepWake(bool sleeping);

 private:
  void followSettings();
  void followCoreSettings();
  void followNetwork();
  void handleProfileChange();
  void handleResume();
  Future<void> applyScene(SceneProps scene);

  App& m_app;
  AppState& m_state;
  Debouncer m_debouncer;
  bool m_stoppedBySleep = false;
};

}  // namespace kestrune::app
