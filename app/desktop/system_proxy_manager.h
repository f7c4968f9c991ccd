// Points the desktop's proxy setting at the core while the client is on. It clears only a setting
// that it made: a note in the support folder says which, so that one left by a crash goes too.
#pragma once

#include <QObject>

#include "app/models/app_paths.h"
#include "app/models/app_state.h"
#include "app/state/worker.h"

namespace kestrune::app {

class SystemProxyManager : public QObject {
 public:
  SystemProxyManager(AppState& state, const AppPaths& paths);

  // For quitting: clears the setting, and follows the state no longer.
  Future<void> stop();

 private:
  Future<void> apply(const ProxyState& wanted);

  QString m_notePath;
  QObject* m_watch = nullptr;
  SerialWorker m_worker;
};

}  // namespace kestrune::app
