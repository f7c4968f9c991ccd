/*
 * Drives the core through stop, launch and connect with one coroutine loop, which runs only while
 * requests wait. A request records the newest target and joins the queue; the loop takes a step
 * towards that target and settles the queue by what the step achieved. The target can change while
 * a step is suspended, so the code reads it again after waits instead of relying on the value it
 * began with. The session is kept until its exit is confirmed, and each start goes through a stop
 * first.
 */
#include "app/core_link/core_supervisor.h"

#include "app/models/ids.h"
#include "app/state/coroutine.h"
#include "app/state/qt_text.h"

namespace kestrune::app {
namespace {

// Covers only the wait for the launched core to connect; listening and launching come before it
// and are not counted.
constexpr std::chrono::seconds kConnectLimit{10};

}  // namespace

CoreProcessSupervisor::CoreProcessSupervisor(IpcTransport& transport,
                                             std::unique_ptr<CoreLauncher> launcher)
    : m_transport(transport), m_launcher(std::move(launcher)) {
  connect(&transport, &IpcTransport::disconnected, this, &CoreProcessSupervisor::handleDisconnect);
}

// The target is set before anything else is woken, since both the loop and a start under way read
// it. A target that wants no core also ends the wait for a connection, so a stop need not sit out
// the 10 s. The future is taken before the loop runs, as the loop may settle and erase the
// request.
Future<void> CoreProcessSupervisor::requestLifecycle(LifecycleTarget target) {
  if (m_target == LifecycleTarget::closed) return Fail(failure(kErrLifecycleClosed));
  ++m_revision;
  m_target = target;
  const Future<void> satisfied = m_requests.emplace_back().future();
  if (!wantsCore()) m_connecting.complete(Fail(kErrCanceled));
  if (!m_pumping) pump();
  return satisfied;
}

qint64 CoreProcessSupervisor::pid() const {
  return m_phase == DesktopCorePhase::running ? m_session->pid() : 0;
}

int CoreProcessSupervisor::run() const { return m_phase == DesktopCorePhase::running ? m_runs : 0; }

Future<void> CoreProcessSupervisor::pump() {
  // A core that was already running satisfies `running` but not `restarted`, which needs a fresh
  // one.
  const auto satisfies = [](Achievement achieved, LifecycleTarget target) {
    switch (achieved) {
      case Achievement::idle:
        return target == LifecycleTarget::stopped;
      case Achievement::runningFresh:
        return target == LifecycleTarget::running || target == LifecycleTarget::restarted;
      case Achievement::runningExisting:
        return target == LifecycleTarget::running;
      default:
        return target == LifecycleTarget::closed;
    }
  };
  m_pumping = true;
  while (!m_requests.empty()) {
    // Counted before the step, so a failure falls only on requests that were there when it began;
    // later ones get a step of their own. Success settles the whole queue, judged by the newest
    // target. Example: `running` is being served when `stopped` arrives. The start is cancelled,
    // the step achieves idle, that satisfies `stopped`, and both requests end well.
    const size_t served = m_requests.size();
    const Result<Achievement> achieved = AWAIT_RESULT(step(m_target));
    if (achieved) {
      if (satisfies(*achieved, m_target)) settleRequests(m_requests.size(), {});
    } else if (m_target != LifecycleTarget::closed) {
      m_phase = DesktopCorePhase::failed;
      settleRequests(served, Fail(achieved.error()));
    }
  }
  m_pumping = false;
  co_return {};
}

Future<CoreProcessSupervisor::Achievement> CoreProcessSupervisor::step(LifecycleTarget target) {
  if (target == LifecycleTarget::running && m_phase == DesktopCorePhase::running)
    co_return Achievement::runningExisting;

  // Never a second core beside one that may still hold the ports.
  const Status stopped = AWAIT_RESULT(stopCore());
  // Closing succeeds even when the stop failed, so the loop can end; for other targets the failure
  // is passed on below.
  if (target == LifecycleTarget::closed) {
    m_session.reset();
    m_phase = DesktopCorePhase::closed;
    co_return Achievement::closed;
  }
  AWAIT(stopped);
  // Asks for the current target and not the parameter, as a newer request may have come during the
  // stop.
  if (wantsCore()) AWAIT(startCore());
  co_return m_phase == DesktopCorePhase::running ? Achievement::runningFresh : Achievement::idle;
}

Future<void> CoreProcessSupervisor::startCore() {
  m_phase = DesktopCorePhase::starting;
  Status connected = AWAIT_RESULT(awaitConnection());
  // The link can drop between the connection and this resumption. handleDisconnect ignores that
  // while the phase is `starting`, so it is checked here.
  if (connected && !m_transport.isConnected()) connected = Fail("Core transport disconnected");
  if (connected && wantsCore()) {
    m_phase = DesktopCorePhase::running;
    ++m_runs;
    co_return {};
  }

  // Stays a success when the start was merely cancelled or the core is no longer wanted; the step
  // then reports idle. If the stop below fails, its error is returned in place of this one.
  Status outcome;
  if (!connected && !connected.error().Is(kErrCanceled)) {
    ErrorCode code = kErrStartFailed;
    for (const ErrorCode known : {kErrPeerPidMismatch, kErrSessionMismatch}) {
      if (connected.error().Is(known)) code = known;
    }
    outcome = Fail(failure(code, connected.error()));
  }
  AWAIT(stopCore());
  co_return outcome;
}

Future<void> CoreProcessSupervisor::awaitConnection() {
  const QString sessionId = randomHexId();
  const QString address = AWAIT(m_transport.listen());
  m_session = AWAIT(m_launcher->start(address, sessionId));
  if (m_session->sessionId() != sessionId) co_return Fail(kErrSessionMismatch);
  // A cancellation during the launch completed the previous promise, not the one made next, so the
  // target has to be checked here.
  if (!wantsCore()) co_return Fail(kErrCanceled);

  m_connecting = Promise<void>();
  m_transport.accept(m_session->pid()).forwardTo(m_connecting);
  // The promise is captured by value, so a late exit of this session cannot end the wait of a
  // later attempt.
  m_session->exited().onDone(this, [connecting = m_connecting] {
    connecting.complete(Fail("Core exited before it connected"));
  });
  co_return AWAIT_RESULT(withTimeout(m_connecting.future(), kConnectLimit,
                                     Error(kErrTimeout, "Core transport connection timed out")));
}

Future<void> CoreProcessSupervisor::stopCore() {
  // Set before the transport closes, so that handleDisconnect does not take this disconnect for a
  // lost core.
  m_phase = DesktopCorePhase::stopping;
  m_transport.close();
  if (m_session) {
    const Result<CoreStopResult> stop = AWAIT_RESULT(m_session->stop());
    // The session is kept on both failures, so the next step asks the same process to stop again
    // before any start.
    if (!stop) co_return Fail(failure(kErrExitUnconfirmed, stop.error()));
    if (!stop->confirmed) co_return Fail(failure(kErrExitUnconfirmed));
    m_session.reset();
  }
  m_phase = DesktopCorePhase::idle;
  co_return {};
}

void CoreProcessSupervisor::handleDisconnect(const std::optional<Error>& cause) {
  if (m_phase != DesktopCorePhase::running) return;
  // Built before the phase changes, so the text names the phase in which the link was lost.
  const Error loss = failure(cause ? kErrTransportFailed : kErrUnexpectedDisconnect, cause);
  m_phase = DesktopCorePhase::failed;
  m_session->stop();  // the next step waits for it
  emit lost(loss);
}

void CoreProcessSupervisor::settleRequests(size_t count, const Status& outcome) {
  for (size_t i = 0; i < count; ++i) m_requests[i].complete(outcome);
  m_requests.erase(m_requests.begin(), m_requests.begin() + static_cast<ptrdiff_t>(count));
}

bool CoreProcessSupervisor::wantsCore() const {
  return m_target == LifecycleTarget::running || m_target == LifecycleTarget::restarted;
}

Error CoreProcessSupervisor::failure(ErrorCode code, const std::optional<Error>& cause) const {
  const std::string pid = m_session ? std::to_string(m_session->pid()) : "null";
  return {code,
          fmt::format("DesktopCoreFailure({}, {}, revision: {}, pid: {}, cause: {})", code.text,
                      enumName(m_phase), m_revision, pid, cause ? cause->text() : "null")};
}

}  // namespace kestrune::app
