#include "app/core_link/core_launcher.h"

#include <QProcess>

#include "app/models/app_log.h"

namespace kestrune::app {
namespace {

constexpr std::chrono::seconds kExitLimit{10};
// For the exit of a core that had to be killed.
constexpr std::chrono::seconds kKillLimit{5};

class DirectCoreSession final : public CoreSession {
 public:
  explicit DirectCoreSession(const QString& sessionId) : m_sessionId(sessionId) {}
  ~DirectCoreSession() override {
    m_process.disconnect();
    m_process.kill();
    m_process.waitForFinished(1000);
  }

  Future<void> run(const QString& program, const QString& address) {
    const Promise<void> started;
    QObject::connect(&m_process, &QProcess::started, [this, started] {
      m_pid = m_process.processId();
      started.complete();
    });
    QObject::connect(&m_process, &QProcess::errorOccurred, [this, started, program] {
      started.complete(Fail("{}: {}", program, m_process.errorString()));
    });
    QObject::connect(&m_process, &QProcess::finished, [this] { m_exited.complete(); });
    QObject::connect(&m_process, &QProcess::readyRead, [this] {
      const QString text = QString::fromUtf8(m_process.readAll()).trimmed();
      if (!text.isEmpty()) printLog(text, LogLevel::warning);
    });
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    m_process.start(program, {address});
    return started.future();
  }

  QString sessionId() const override { return m_sessionId; }
  qint64 pid() const override { return m_pid; }
  Future<void> exited() const override { return m_exited.future(); }

  Future<CoreStopResult> stop() override {
    if (m_stop && (!m_stop->isDone() || m_stop->result()->confirmed)) return *m_stop;
    const bool accepted = m_process.state() != QProcess::NotRunning;
    m_process.terminate();
    // A console program on Windows never sees that request, and a core that hangs ignores it.
    m_stop = withTimeout(exited(), kExitLimit)
                 .onResult(&m_process, [this, accepted](const Status& exit) {
                   if (exit) return Future<CoreStopResult>(CoreStopResult{accepted, true});
                   printLog("Core did not exit when asked; killing it", LogLevel::warning);
                   m_process.kill();
                   return withTimeout(exited(), kKillLimit)
                       .onResult(&m_process, [accepted](const Status& killed) {
                         return CoreStopResult{accepted, killed.has_value()};
                       });
                 });
    return *m_stop;
  }

 private:
  QString m_sessionId;
  qint64 m_pid = 0;
  Promise<void> m_exited;
  std::optional<Future<CoreStopResult>> m_stop;
  QProcess m_process;
};

class DirectCoreLauncher final : public QObject, public CoreLauncher {
 public:
  explicit DirectCoreLauncher(const QString& program) : m_program(program) {}

  Future<std::shared_ptr<CoreSession>> start(const QString& address,
                                             const QString& sessionId) override {
    const auto session = std::make_shared<DirectCoreSession>(sessionId);
    return session->run(m_program, address).then(this, [session]() -> std::shared_ptr<CoreSession> {
      return session;
    });
  }

 private:
  QString m_program;
};

}  // namespace

std::unique_ptr<CoreLauncher> makeDirectCoreLauncher(const QString& program) {
  return std::make_unique<DirectCoreLauncher>(program);
}

}  // namespace kestrune::app
