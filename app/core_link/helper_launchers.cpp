/*
 * Starts cores through launchers that wrap one another. The choosing launcher pings the helper at
 * each start and passes the call to the fallback launcher or to a direct one; the fallback
 * launcher tries the helper's launcher first and turns to its own direct one for two failure
 * codes. That decision needs the helper's exception, which an Error does not carry, so
 * helperError() files it under the error's text and helperExceptionOf() finds it again. The
 * launchers and sessions that talk to the helper keep a reference to the client, which must
 * outlive them.
 */
#include "app/core_link/helper_launchers.h"

#include <QTimer>

#include "app/models/app_log.h"
#include "app/state/qt_text.h"
#include "platform/child_process.h"

namespace kestrune::app {
namespace {

// A core's exit can go unseen for about this long, so the limit below has to span several polls.
constexpr std::chrono::milliseconds kExitPoll{500};
// For a core whose helper did not answer its stop to be seen gone.
constexpr std::chrono::seconds kGoneLimit{2};

// The exceptions of failed helper starts, by the text of the error that carries them.
std::map<std::string, WindowsHelperException>& knownExceptions() {
  // Shared by all launchers without a lock, which holds only on the UI thread. Entries are not
  // removed, so an error can be looked up however late it is handled.
  static std::map<std::string, WindowsHelperException> known;
  return known;
}

// The exception is filed before the error is handed out, as the text is the only link between the
// two. Failures with equal texts share one entry, and the latest replaces the one before.
Error helperError(const WindowsHelperException& exception) {
  const std::string text = exception.toString().toStdString();
  knownExceptions().insert_or_assign(text, exception);
  return Error(kErrHelperStart, text);
}

// A session whose process belongs to the helper: its exit is found by polling the pid, and its
// stop is a request to the helper. Polling starts with the object and ends with it, as the timer
// is its child.
class HelperCoreSession final : public QObject, public CoreSession {
 public:
  HelperCoreSession(WindowsHelperClient& client, HelperStartResult started)
      : m_client(client), m_started(std::move(started)) {
    auto* timer = new QTimer(this);
    timer->setInterval(kExitPoll);
    QObject::connect(timer, &QTimer::timeout, this, [this, timer] {
      if (platform::ProcessExists(static_cast<int>(m_started.pid))) return;
      // Stopped first, so that no later tick completes the promise a second time.
      timer->stop();
      m_exited.complete();
    });
    timer->start();
  }

  QString sessionId() const override { return m_started.sessionId; }
  qint64 pid() const override { return m_started.pid; }
  Future<void> exited() const override { return m_exited.future(); }

  Future<CoreStopResult> stop() override {
    // A stop that is under way or has succeeded is shared with later callers. Only one that is
    // done and failed is sent again, so a caller can retry after a refusal.
    if (m_stop && (!m_stop->isDone() || m_stop->result())) return *m_stop;
    m_stop =
        m_client.stop(m_started.sessionId)
            .then(this,
                  [this](const HelperOutcome<HelperStopResult>& outcome) -> Future<CoreStopResult> {
                    // A refusal such as "sessionBusy" comes this way too, not just a helper that
                    // is silent. The process then decides: gone within the limit means stopped,
                    // still there means that the stop failed.
                    if (const auto* failed = std::get_if<WindowsHelperException>(&outcome)) {
                      // A helper that was stopped, removed or restarted can't stop its core, but
                      // one that has gone, as the close of its pipe ends it, needs no stop.
                      return withTimeout(exited(), kGoneLimit)
                          .onResult(this,
                                    [failure = helperError(*failed)](
                                        const Status& exit) -> Result<CoreStopResult> {
                                      // Not accepted by the helper, but confirmed by the absence
                                      // of the process.
                                      if (exit) return CoreStopResult{false, true};
                                      // The caller gets the helper's failure, not the timeout that
                                      // ended the wait.
                                      return Fail(failure);
                                    });
                    }
                    // An answer of "notRunning" has a false `stopped` and so gives {false, true}:
                    // the session is over, though this call did not end it.
                    return readyFuture(
                        CoreStopResult{std::get<HelperStopResult>(outcome).stopped, true});
                  });
    return *m_stop;
  }

 private:
  WindowsHelperClient& m_client;
  const HelperStartResult m_started;
  Promise<void> m_exited;
  std::optional<Future<CoreStopResult>> m_stop;
};

class HelperCoreLauncher final : public QObject, public CoreLauncher {
 public:
  explicit HelperCoreLauncher(WindowsHelperClient& client) : m_client(client) {}

  Future<std::shared_ptr<CoreSession>> start(const QString& address,
                                             const QString& sessionId) override {
    return m_client.start(address, sessionId)
        .then(this,
              [this, sessionId](const HelperOutcome<HelperStartResult>& outcome)
                  -> Future<std::shared_ptr<CoreSession>> {
                if (const auto* started = std::get_if<HelperStartResult>(&outcome)) {
                  return readyFuture<std::shared_ptr<CoreSession>>(
                      std::make_shared<HelperCoreSession>(m_client, *started));
                }
                // No half-started core may stay behind.
                const Error failure = helperError(std::get<WindowsHelperException>(outcome));
                // Sent for any failure, as a request whose answer was lost may still have started
                // the core. The start's future completes only after this stop has, so a direct
                // start that follows does not overlap with it.
                return m_client.stop(sessionId).onResult(
                    this, [failure](const auto&) -> Result<std::shared_ptr<CoreSession>> {
                      // How the stop went is dropped: the fallback launcher needs the code of the
                      // failed start.
                      return Fail(failure);
                    });
              });
  }

 private:
  WindowsHelperClient& m_client;
};

class FallbackCoreLauncher final : public QObject, public CoreLauncher {
 public:
  FallbackCoreLauncher(std::unique_ptr<CoreLauncher> helper, std::unique_ptr<CoreLauncher> direct)
      : m_helper(std::move(helper)), m_direct(std::move(direct)) {}

  Future<std::shared_ptr<CoreSession>> start(const QString& address,
                                             const QString& sessionId) override {
    // The callback copies `address` and `sessionId`, since the caller's references need not last
    // until the helper answers.
    return m_helper->start(address, sessionId)
        .onResult(this,
                  [=, this](const Result<std::shared_ptr<CoreSession>>& result)
                      -> Future<std::shared_ptr<CoreSession>> {
                    if (result) return readyFuture(*result);
                    const std::optional<WindowsHelperException> exception =
                        helperExceptionOf(result.error());
                    // These two codes tell that the helper answered but could not bring the core
                    // up. With "sessionBusy" or "transportError" the failure goes back to the
                    // caller and no direct start is made.
                    if (!exception || (exception->code != "coreVerificationFailed" &&
                                       exception->code != "processLaunchFailed")) {
                      return Fail(result.error());
                    }
                    printLog("Helper could not start the Core (" + exception->toString() +
                                 "); falling back to direct Core",
                             LogLevel::warning);
                    return m_direct->start(address, sessionId);
                  });
  }

 private:
  std::unique_ptr<CoreLauncher> m_helper;
  std::unique_ptr<CoreLauncher> m_direct;
};

// Holds two direct launchers for the same program, because the fallback launcher owns the one that
// it is given.
class ChoosingCoreLauncher final : public QObject, public CoreLauncher {
 public:
  ChoosingCoreLauncher(WindowsHelperClient& client, const QString& program)
      : m_client(client),
        m_fallback(makeFallbackCoreLauncher(makeHelperCoreLauncher(client),
                                            makeDirectCoreLauncher(program))),
        m_direct(makeDirectCoreLauncher(program)) {}

  Future<std::shared_ptr<CoreSession>> start(const QString& address,
                                             const QString& sessionId) override {
    // Asked again at each start, so a helper that has come or gone since the last one counts at
    // once. A missing manifest leads to the direct launcher, as an absent helper does.
    return m_client.ping({}, false).then(this, [=, this](WindowsHelperReadiness readiness) {
      CoreLauncher& chosen = readiness == WindowsHelperReadiness::ready ? *m_fallback : *m_direct;
      return chosen.start(address, sessionId);
    });
  }

 private:
  WindowsHelperClient& m_client;
  std::unique_ptr<CoreLauncher> m_fallback;
  std::unique_ptr<CoreLauncher> m_direct;
};

}  // namespace

// Gives a copy, so a later failure with the same text does not change what the caller holds.
// Errors of another kind give nothing.
std::optional<WindowsHelperException> helperExceptionOf(const Error& error) {
  if (!error.Is(kErrHelperStart)) return std::nullopt;
  const auto known = knownExceptions().find(error.text());
  if (known == knownExceptions().end()) return std::nullopt;
  return known->second;
}

std::unique_ptr<CoreLauncher> makeHelperCoreLauncher(WindowsHelperClient& client) {
  return std::make_unique<HelperCoreLauncher>(client);
}

std::unique_ptr<CoreLauncher> makeFallbackCoreLauncher(std::unique_ptr<CoreLauncher> helper,
                                                       std::unique_ptr<CoreLauncher> direct) {
  return std::make_unique<FallbackCoreLauncher>(std::move(helper), std::move(direct));
}

std::unique_ptr<CoreLauncher> makeChoosingCoreLauncher(WindowsHelperClient& client,
                                                       const QString& coreProgram) {
  return std::make_unique<ChoosingCoreLauncher>(client, coreProgram);
}

}  // namespace kestrune::app
