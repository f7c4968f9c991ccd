// Owns the core process. Callers name the state they want; the supervisor works towards the newest
// request, one step at a time, so that a burst of requests costs one start or stop. A lost core is
// reported and cleared away, but not started again unasked. UI thread only.
#pragma once

#include <QObject>

#include "app/core_link/core_launcher.h"
#include "app/core_link/ipc_transport.h"
#include "app/models/app_enum.h"

namespace kestrune::app {

KESTRUNE_ENUM(DesktopCorePhase, idle, starting, running, stopping, failed, closed)
KESTRUNE_ENUM(LifecycleTarget, running, restarted, stopped, closed)

inline constexpr ErrorCode kErrLifecycleClosed{"lifecycle_closed"};
inline constexpr ErrorCode kErrStartFailed{"start_failed"};
inline constexpr ErrorCode kErrSessionMismatch{"session_mismatch"};
inline constexpr ErrorCode kErrExitUnconfirmed{"process_exit_unconfirmed"};
inline constexpr ErrorCode kErrUnexpectedDisconnect{"unexpected_disconnect"};
inline constexpr ErrorCode kErrTransportFailed{"transport_failed"};

class CoreProcessSupervisor : public QObject {
  Q_OBJECT

 public:
  CoreProcessSupervisor(IpcTransport& transport, std::unique_ptr<CoreLauncher> launcher);

  // Ends once this request or a later one is satisfied. After `closed` every request fails.
  Future<void> requestLifecycle(LifecycleTarget target);

  DesktopCorePhase phase() const { return m_phase; }
  // 0 when no core runs.
  qint64 pid() const;
  // A number for the core that runs, which no earlier core had, or 0 when no core runs.
  int run() const;

 signals:
  void lost(const kestrune::Error& failure);

 private:
  enum class Achievement { idle, runningFresh, runningExisting, closed };

  Future<void> pump();
  Future<Achievement> step(LifecycleTarget target);
  Future<void> startCore();
  Future<void> awaitConnection();
  Future<void> stopCore();
  void handleDisconnect(const std::optional<Error>& cause);
  void settleRequests(size_t count, const Status& outcome);
  bool wantsCore() const;
  Error failure(ErrorCode code, const std::optional<Error>& cause = {}) const;

  IpcTransport& m_transport;
  std::unique_ptr<CoreLauncher> m_launcher;
  std::shared_ptr<CoreSession> m_session;  // until its exit is confirmed
  DesktopCorePhase m_phase = DesktopCorePhase::idle;
  LifecycleTarget m_target = LifecycleTarget::stopped;
  std::vector<Promise<void>> m_requests;
  int m_revision = 0;
  int m_runs = 0;  // the cores that have connected
  bool m_pumping = false;
  Promise<void> m_connecting;  // completed early when the core is no longer wanted
};

}  // namespace kestrune::app
