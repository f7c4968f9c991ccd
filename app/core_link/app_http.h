// The app's own HTTP requests. While the client is switched on they go through the core, like every
// other program's; otherwise, and always to 127.0.0.1, they go direct. Only http and https are
// spoken, certificates are verified, and every body is bounded. UI thread only.
#pragma once

#include <QObject>

#include "app/models/app_state.h"
#include "app/state/future.h"

namespace kestrune::app {

// Why a request got no answer.
inline constexpr ErrorCode kErrHttpConnection{"connection failed"};
// The local proxy or a name look-up failed, or time ran out: a direct attempt may do better.
inline constexpr ErrorCode kErrHttpRoute{"no route through the proxy"};
inline constexpr ErrorCode kErrHttpTooLarge{"the response is too large"};

struct HttpRequest {
  QString url;
  QByteArray method = "GET";
  TextPairs headers;  // without a "User-Agent" the app's is sent
  QByteArray body;
  std::chrono::milliseconds timeout = std::chrono::seconds(60);  // of silence
  std::chrono::milliseconds totalTimeout{0};  // of the whole, redirects included; 0 for none
  qint64 maxBytes = 64 << 20;
  bool useProxy = true;
  QString dohServer;  // resolves the host of a direct request
  std::function<void(qint64 received, qint64 total)> onProgress;
};

struct HttpResponse {
  int status = 0;
  QMap<QString, QString> headers;  // the names in lower case
  QByteArray body;

  bool isSuccess() const { return status >= 200 && status < 300; }
};

struct DownloadOptions {
  std::chrono::milliseconds timeout = std::chrono::seconds(15);
  bool viaProxy = true;  // first through the core, and directly if that fails
  QString dohServer;
  QString hwid;  // sent unless empty
};

DownloadOptions subscriptionRequestOptions(const AppState& state);

QString buildUserAgent();

// A text for the user.
QString mapNetworkError(const Error& error);

class AppHttpService : public QObject {
 public:
  explicit AppHttpService(const AppState& state);

  // The patch's "global-ua", else buildUserAgent().
  QString currentUserAgent() const;
  // The core's port if a request to `host` goes through it now, else 0.
  int resolveAppProxy(const QString& host) const;

  // Follows redirects, and gives the answer whatever its status. Destroying `owner` cancels it.
  Future<HttpResponse> send(QObject* owner, const HttpRequest& request) const;

  // Fails, with a text for the user, unless the answer is a success.
  Future<HttpResponse> getFileResponseForUrl(QString url, QString userAgent = {},
                                             std::optional<DownloadOptions> options = {});

  // The host's first IPv4 address. Never fails.
  Future<std::optional<QString>> lookupDoh(QObject* owner, const QString& server,
                                           const QString& host) const;

  // Asks one of outside::kIpServices.
  Future<IpInfo> lookupIpInfo(QObject* owner, const outside::IpService& service,
                              std::chrono::milliseconds timeout) const;

 private:
  const AppState& m_state;
};

}  // namespace kestrune::app
