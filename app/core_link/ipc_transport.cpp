/*
 * Serves a local pipe to one core and carries messages over it, each behind a four-byte
 * little-endian length. listen() opens the pipe under a new name and accept() names the pid to
 * expect; admit() runs from both the server's signal and accept(), since either the core or the
 * call may come first. The first live connection ends the listening, whether its pid fits or not.
 * A connection ends through endConnection(), which tells the receivers once.
 */
#include "app/core_link/ipc_transport.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QtEndian>

#include "app/models/app_log.h"
#include "app/models/ids.h"
#include "platform/pipe_server.h"

namespace kestrune::app {
namespace {

constexpr qsizetype kHeaderSize = sizeof(quint32);

Failure frameTooLong() { return Fail("IPC frame exceeds {} bytes", kMaxFrameSize); }

}  // namespace

IpcTransport::IpcTransport() : m_server(new QLocalServer(this)) {
  m_server->setSocketOptions(QLocalServer::UserAccessOption);
  // Queued, as admit() closes the server, which should not happen inside the server's own signal.
  connect(m_server, &QLocalServer::newConnection, this, &IpcTransport::admit, Qt::QueuedConnection);
}

IpcTransport::~IpcTransport() {
  // Receivers must not be told of a disconnection by an object that is being destroyed.
  blockSignals(true);
  close();
}

Result<QString> IpcTransport::listen() {
  close();
  // Never a name that a core used before: once its pipe is gone, anyone may take it.
  const std::string name = ("KestruneCore_" + randomHexId()).toStdString();
  m_address = TRY(platform::PipeAddress::Make(name));
  const QString address = toQString(m_address->path());
  if (!m_server->listen(address)) return Fail("IPC error: {}", m_server->errorString());
  // A core that the app starts itself needs no more than this; one that the helper starts does.
  if (const Status admitted = m_address->AdmitSystem(); !admitted) {
    logFailure("let the helper's core reach the pipe", admitted.error());
  }
  printLog("IPC Ready");
  return address;
}

Future<void> IpcTransport::accept(qint64 pid) {
  m_expectedPid = pid;
  // Taken before admit(), which may already empty `m_accepting`.
  const Future<void> accepted = m_accepting.emplace().future();
  admit();
  return accepted;
}

void IpcTransport::admit() {
  if (!m_accepting || !m_server->hasPendingConnections()) return;
  QLocalSocket* socket = m_server->nextPendingConnection();
  // A service that checks who serves the pipe connects and goes; that is no core.
  if (socket->state() != QLocalSocket::ConnectedState ||
      platform::PipePeerGone(socket->socketDescriptor())) {
    delete socket;
    return admit();
  }
  // A copy, because stopListening() resets the member while the caller still waits for the answer.
  const Promise<void> accepting = *m_accepting;
  stopListening();

  const qint64 pid = platform::PipePeerProcessId(socket->socketDescriptor()).value_or(0);
  if (pid != m_expectedPid) {
    delete socket;
    const std::string text = fmt::format("Expected Core PID {}, connected {}", m_expectedPid, pid);
    return accepting.complete(Fail(Error(kErrPeerPidMismatch, text)));
  }
  printLog(qformat("IPC Connected: {}", pid));
  m_socket = socket;
  connect(socket, &QLocalSocket::readyRead, this, &IpcTransport::readFrames);
  connect(socket, &QLocalSocket::disconnected, this, [this] { endConnection({}); });
  accepting.complete();
  emit connected();
  // Data that came before readyRead was connected may bring no further signal.
  readFrames();
}

Status IpcTransport::send(std::string_view message) {
  if (!isConnected()) return Fail("IPC transport is closed");
  if (std::ssize(message) > kMaxFrameSize) return frameTooLong();
  QByteArray frame(kHeaderSize, 0);
  qToLittleEndian(static_cast<quint32>(message.size()), frame.data());
  frame.append(message.data(), std::ssize(message));
  if (m_socket->write(frame) != frame.size()) return Fail("IPC error: the pipe took no data");
  return {};
}

void IpcTransport::readFrames() {
  // A receiver may close the transport.
  while (isConnected() && m_socket->bytesAvailable() >= kHeaderSize) {
    // Only peeked at, so the header stays in place until the frame is whole: a length of 10 waits
    // for 14 bytes.
    const qsizetype size = qFromLittleEndian<quint32>(m_socket->peek(kHeaderSize).constData());
    if (size > kMaxFrameSize) return endConnection(frameTooLong().value());
    if (m_socket->bytesAvailable() < kHeaderSize + size) return;
    m_socket->skip(kHeaderSize);
    emit received(m_socket->read(size));
  }
}

void IpcTransport::close() {
  stopListening();
  endConnection({});
}

void IpcTransport::stopListening() {
  m_accepting.reset();
  m_server->close();
  m_address.reset();
}

void IpcTransport::endConnection(const std::optional<Error>& failure) {
  if (!isConnected()) return;
  // Cleared before anything else, so a call that comes back here finds the connection closed and
  // `disconnected` is not emitted twice.
  QLocalSocket* socket = std::exchange(m_socket, nullptr);
  socket->disconnect(this);
  socket->abort();
  // Deleted later, since the socket's own signal may be what led here.
  socket->deleteLater();
  printLog("IPC Disconnected");
  emit disconnected(failure);
}

}  // namespace kestrune::app
