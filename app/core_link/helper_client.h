// The app's end of the helper service, the privileged program that starts the core for TUN mode:
// a readiness ping that names the core's digest, and the start and stop of a core session, over
// plain HTTP to 127.0.0.1:47890. Every request goes direct. UI thread only.
#pragma once

#include <QObject>
#include <variant>

#include "app/models/app_enum.h"
#include "app/state/future.h"
#include "base/value.h"

class QNetworkAccessManager;

namespace kestrune::app {

KESTRUNE_ENUM(WindowsHelperReadiness, ready, notReady, manifestMissing)

struct WindowsHelperException {
  QString code;
  QString message;
  Value details;

  QString toString() const;
};

struct HelperStartResult {
  QString sessionId;
  qint64 pid = 0;
};
struct HelperStopResult {
  bool stopped = false;
};

// A call either gives its result or fails as the helper or the client says.
template <typename T>
using HelperOutcome = std::variant<T, WindowsHelperException>;

inline constexpr std::string_view kHelperProtocol = "6";
inline constexpr char kHelperServiceUrl[] = "http://127.0.0.1:47890";

class WindowsHelperClient : public QObject {
 public:
  // `programFolder` holds the app, the helper and "manifest.json". Tests give their own server.
  explicit WindowsHelperClient(QString programFolder, QString baseUrl = kHelperServiceUrl);
  ~WindowsHelperClient() override;

  // Never fails. A timeout that is given bounds the whole ping.
  Future<WindowsHelperReadiness> ping(std::optional<std::chrono::milliseconds> timeout = {},
                                      bool logFailures = true);
  // Empty when the manifest names no valid digest.
  QString readCoreSha256();
  QString expectedServicePath() const;

  Future<HelperOutcome<HelperStartResult>> start(const QString& address, const QString& sessionId);
  Future<HelperOutcome<HelperStopResult>> stop(const QString& sessionId);

  // What came back for a request: a status of 0 when nothing did.
  struct Answer {
    int status = 0;
    std::optional<QString> protocol;
    bool protocolTwice = false;
    QByteArray body;
    QString error;
  };

 private:
  Future<Answer> request(const QByteArray& method, const QString& path, const QByteArray& body,
                         std::shared_ptr<bool> cancelled = {});

  const QString m_programFolder;
  const QString m_baseUrl;
  QString m_coreSha256;
  QNetworkAccessManager* m_network;
};

}  // namespace kestrune::app
