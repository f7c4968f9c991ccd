#include "app/shell/single_instance.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QStandardPaths>
#include <QThread>

#include "app/models/app_log.h"
#include "base/json.h"
#include "platform/files.h"
#include "platform/pipe_server.h"

namespace kestrune::app {
namespace {

constexpr qint64 kLongestMessage = 1 << 20;
constexpr int kHandOverMilliseconds = 5000;

}  // namespace

SingleInstance::SingleInstance(const AppPaths& paths) : m_paths(paths) {}

SingleInstance::~SingleInstance() {
  delete findChild<QLocalServer*>();  // before the lock goes, or it would remove a successor's
                                      // socket
}

Status SingleInstance::acquire() {
  TRY(platform::MakeFolders(toPath(m_paths.support)));
  auto lock = std::make_unique<QLockFile>(m_paths.inSupport("Kestrune.lock"));
  lock->setStaleLockTime(0);  // stale when its process is gone, never by age
  if (!lock->tryLock()) {
    if (lock->error() == QLockFile::LockFailedError) return Fail(kErrAlreadyRunning);
    return Fail("cannot create the lock file in {}", m_paths.support);
  }
  m_lock = std::move(lock);
  // A folder that an earlier version made may keep out the core that the helper service starts.
  if (const Status renewed = platform::RenewOwnerOnlyAccess(toPath(m_paths.support)); !renewed) {
    logFailure("renew the access of the support folder", renewed.error());
  }
  if (const Status status = listen(); !status) logFailure("listen for links", status.error());
  return {};
}

Status SingleInstance::listen() {
  auto* server = new QLocalServer(this);
  QLocalServer::removeServer(serverName());  // left by a crash
  server->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server->listen(serverName())) return Fail("{}", server->errorString());
  // Where another user made the pipe first, the server has become one more end of his pipe, which
  // lets in whoever he chose.
  QLocalSocket own;
  own.connectToServer(serverName());
  if (!own.waitForConnected(kHandOverMilliseconds) ||
      !platform::PipeServedByOwnUser(own.socketDescriptor())) {
    delete server;
    return Fail("the pipe for links is served by another user");
  }
  own.abort();
  connect(server, &QLocalServer::newConnection, this, [this, server] {
    QLocalSocket* socket = server->nextPendingConnection();
    socket->setReadBufferSize(kLongestMessage);
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
      if (!socket->canReadLine()) return;
      const Result<Value> message = ParseJson(toView(socket->readLine()));
      socket->disconnectFromServer();
      if (message) emit secondStart(DecodeAs<QStringList>(*message).value_or(QStringList()));
    });
  });
  return {};
}

Status SingleInstance::handOver(const QStringList& arguments) const {
  QLocalSocket socket;
  // The first instance may have the lock and not be listening yet.
  for (const QDeadlineTimer deadline(kHandOverMilliseconds);; QThread::msleep(50)) {
    socket.connectToServer(serverName());
    if (socket.waitForConnected(kHandOverMilliseconds)) break;
    if (deadline.hasExpired())
      return Fail("the running instance does not answer: {}", socket.errorString());
  }
  // The name can be foreseen, and a link may carry a subscription's secret address.
  if (!platform::PipeServedByOwnUser(socket.socketDescriptor())) {
    socket.abort();
    return Fail("the pipe for links is served by another user");
  }
  socket.write(toQByteArray(ToJson(Encode(arguments)) + '\n'));
  while (socket.bytesToWrite() > 0) {
    if (!socket.waitForBytesWritten(kHandOverMilliseconds)) return Fail("{}", socket.errorString());
  }
  return {};
}

QString SingleInstance::serverName() const {
  // Not in the support folder: a socket's path must be short.
  const QByteArray digest =
      QCryptographicHash::hash(m_paths.support.toUtf8(), QCryptographicHash::Sha256);
  return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation) + "/Kestrune-" +
         digest.toHex().left(16);
}

}  // namespace kestrune::app
