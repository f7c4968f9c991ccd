// Calls of the core's methods, matched with their answers. Many may be under way. UI thread only.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <deque>
#include <map>
#include <optional>

#include "app/core_link/ipc_transport.h"
#include "app/models/enums.h"
#include "base/value.h"

namespace kestrune::app {

KESTRUNE_ENUM(CoreMethod, message, initDrovak, getIsInit, forceGc, shutdown, validateConfig,
              updateConfig, getConfig, getProxies, changeProxy, getTraffic, getTotalTraffic,
              resetTraffic, asyncTestDelay, getConnections, closeConnections, resetConnections,
              closeConnection, getExternalProviders, getExternalProvider, updateGeoData,
              updateExternalProvider, sideLoadExternalProvider, startLog, stopLog, startListener,
              stopListener, getCountryCode, getMemory, crash, setupConfig, clearEffect, updateDns)

inline constexpr ErrorCode kErrTransportDisconnected{"transport_disconnected"};
inline constexpr ErrorCode kErrTransportError{"transport_error"};
inline constexpr ErrorCode kErrEmptyResult{"empty_result"};
inline constexpr ErrorCode kErrCoreError{"core_error"};  // any error record of the core's

Error coreMethodError(ErrorCode code, std::string_view message);

// Debug for a time-out or a lost link, which the user hears of in other ways; else warning.
LogLevel logLevelForError(const Error& error);

// Answers can be megabytes, so they are shared and not copied. Never a null pointer.
using SharedValue = std::shared_ptr<const Value>;

class CoreRpcClient : public QObject {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds kDefaultLimit = std::chrono::seconds(180);

  // `defaultLimit` is that of the calls that name none.
  explicit CoreRpcClient(IpcTransport& transport,
                         std::chrono::milliseconds defaultLimit = kDefaultLimit);
  ~CoreRpcClient() override;

  // Waits up to 10 s of `limit` for a core to connect. While other answers keep coming the limit is
  // stretched, up to six times or by 30 s. A call that runs out of time gives null.
  Future<SharedValue> call(CoreMethod method, Value arguments = {},
                           std::optional<std::chrono::milliseconds> limit = {});

  // Fails the calls under way and all later ones.
  void close();

 signals:
  // The arguments of the core's "message" call.
  void pushed(const kestrune::Value& events);

 private:
  struct Call;

  void transmitWaitingCalls();
  void expireCalls();
  void receive(const QByteArray& message);
  void dispatchArrived();
  void dispatch(const Result<SharedValue>& parsed);
  void finish(qint64 id, Result<SharedValue> outcome);
  void failAll(const Error& error);

  IpcTransport& m_transport;
  const std::chrono::milliseconds m_defaultLimit;
  std::map<qint64, std::unique_ptr<Call>> m_pending;
  qint64 m_lastId = 0;
  QElapsedTimer m_sinceActivity;
  QTimer m_expiry;  // runs while there are calls
  // The messages that came since a long one went to a worker to be read, that one first, each with
  // its reading once done. They are handled in the order they came: the app's state follows the
  // core's events in turn.
  std::deque<std::optional<Result<SharedValue>>> m_arrived;
  bool m_closed = false;
};

}  // namespace kestrune::app
