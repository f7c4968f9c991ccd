// The app's end of the pipe to the core. A message is a 4-byte little-endian length and that many
// bytes. The pipe is the owner's alone, and on Windows also the system account's, as which the
// helper service runs the core. It serves one client: nothing is read from it or sent to it until
// its process id is known to be the expected one, and after that nobody else can connect.
// One transport serves every core of a run, one after the other, each under a pipe name of its own.
// UI thread only.
#pragma once

#include <QObject>
#include <memory>

#include "app/state/future.h"

class QLocalServer;
class QLocalSocket;

namespace kestrune::platform {
class PipeAddress;
}

namespace kestrune::app {

inline constexpr qsizetype kMaxFrameSize = 64 << 20;
inline constexpr ErrorCode kErrPeerPidMismatch{"peer_pid_mismatch"};

class IpcTransport : public QObject {
  Q_OBJECT

 public:
  IpcTransport();
  ~IpcTransport() override;

  // Ends any connection and opens the pipe. Gives the address for the core's command line.
  Result<QString> listen();
  // Waits for the first client, which must be process `pid`.
  Future<void> accept(qint64 pid);

  bool isConnected() const { return m_socket != nullptr; }
  Status send(std::string_view message);

  // Ends the connection and the listening.
  void close();

 signals:
  void connected();
  // For whatever reason, close() too. There is a `failure` if the pipe broke or was misused.
  void disconnected(const std::optional<kestrune::Error>& failure);
  void received(const QByteArray& message);

 private:
  void admit();
  void stopListening();
  void readFrames();
  void endConnection(const std::optional<Error>& failure);

  std::unique_ptr<platform::PipeAddress> m_address;
  QLocalServer* m_server;
  QLocalSocket* m_socket = nullptr;
  qint64 m_expectedPid = 0;
  std::optional<Promise<void>> m_accepting;
};

}  // namespace kestrune::app
