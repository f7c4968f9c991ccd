#include "app/core_link/app_http.h"

#include <QDeadlineTimer>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QTimer>
#include <QUrlQuery>
#include <algorithm>

#include "app/core_link/packed_body.h"
#include "app/l10n/app_strings.h"
#include "app/models/app_log.h"
#include "app/models/subscription_dns.h"
#include "app/state/coroutine.h"
#include "base/build_settings.h"
#include "base/json.h"

namespace kestrune::app {
namespace {

constexpr int kMostRedirects = 5;
// A download's whole, which a server that sends a byte now and then would otherwise stretch without
// end: long enough for the largest geo database over a slow link.
constexpr std::chrono::minutes kLongestDownload{30};
constexpr qint64 kLookupLimit = 1 << 20;
// The device's id, for the subscription's host alone: another host that a redirect names gets none.
constexpr const char* kDeviceIdHeaders[] = {"x-hwid", "hwid"};
constexpr char kBrowserUserAgent[] =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36";

// Qt's own error texts repeat the URL, which may hold a token.
Error errorOf(QNetworkReply::NetworkError code, bool proxied) {
  const std::string name = QVariant::fromValue(code).toString().toStdString();
  switch (code) {
    case QNetworkReply::OperationCanceledError:  // by the transfer time-out
    case QNetworkReply::TimeoutError:
      return {kErrHttpRoute, "timed out"};
    case QNetworkReply::HostNotFoundError:
      return {kErrHttpRoute, name};
    case QNetworkReply::SslHandshakeFailedError:
      return {kErrHttpConnection, name};
    default:
      return {proxied ? kErrHttpRoute : kErrHttpConnection, name};
  }
}

// One request and its answer. It has a manager of its own, since that is what holds the proxy.
class Exchange final : public QObject {
 public:
  // `until` bounds the whole exchange, where it is set.
  Exchange(QObject* owner, const HttpRequest& request, const QNetworkRequest& message,
           int proxyPort, std::optional<QDeadlineTimer> until)
      : QObject(owner), m_maxBytes(request.maxBytes), m_proxied(proxyPort != 0) {
    if (until) {
      // A child, so that it goes with the exchange rather than wait out its time.
      auto* const timer = new QTimer(this);
      timer->setSingleShot(true);
      connect(timer, &QTimer::timeout, this, [this] {
        if (!m_ended) end(Fail(errorOf(QNetworkReply::TimeoutError, m_proxied)));
      });
      timer->start(std::chrono::milliseconds(until->remainingTime()));
    }
    m_manager.setProxy(m_proxied ? QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1",
                                                 static_cast<quint16>(proxyPort))
                                 : QNetworkProxy(QNetworkProxy::NoProxy));
    m_reply = request.method == "GET"
                  ? m_manager.get(message)
                  : m_manager.sendCustomRequest(message, request.method, request.body);
    connect(m_reply, &QNetworkReply::readyRead, this, &Exchange::read);
    connect(m_reply, &QNetworkReply::finished, this, &Exchange::finish);
    connect(m_reply, &QNetworkReply::sslErrors, this,
            [this] { end(Fail("the server's certificate is not trusted")); });
    if (request.onProgress)
      connect(m_reply, &QNetworkReply::downloadProgress, this, request.onProgress);
  }
  ~Exchange() override { m_reply->disconnect(this); }

  Future<HttpResponse> response() const { return m_done.future(); }

 private:
  void read() {
    if (m_response.body.size() + m_reply->bytesAvailable() > m_maxBytes)
      return end(Fail(kErrHttpTooLarge));
    if (!m_reply->isOpen()) return;
    if (!m_packed && !m_codingKnown) {
      m_packed = PackedBody::forCoding(m_reply->rawHeader("Content-Encoding"));
      m_codingKnown = true;
    }
    if (!m_packed) {
      m_response.body += m_reply->readAll();
    } else if (const Status unpacked =
                   m_packed->unpack(m_reply->readAll(), m_response.body, m_maxBytes);
               !unpacked) {
      end(Fail(unpacked.error().Is(kErrHttpTooLarge) ? unpacked.error() : brokenBody()));
    }
  }

  void finish() {
    read();
    if (m_ended) return;
    m_response.status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Qt also counts a bad status as an error; with a good one, an error means a broken body.
    if (m_reply->error() != QNetworkReply::NoError && m_response.status < 300) {
      return end(Fail(errorOf(m_reply->error(), m_proxied)));
    }
    if (m_packed && !m_packed->whole() && m_response.status < 300) return end(Fail(brokenBody()));
    for (const auto& [name, value] : m_reply->rawHeaderPairs())
      m_response.headers.insert(name.toLower(), value);
    end(m_response);
  }

  Error brokenBody() const {
    return errorOf(QNetworkReply::UnknownContentError, m_proxied).Wrap("the body is cut short");
  }

  void end(Result<HttpResponse> outcome) {
    m_ended = true;
    m_done.complete(std::move(outcome));
    m_reply->disconnect(this);
    deleteLater();
  }

  const qint64 m_maxBytes;
  const bool m_proxied;
  HttpResponse m_response;
  std::unique_ptr<PackedBody> m_packed;
  bool m_codingKnown = false;
  bool m_ended = false;
  Promise<HttpResponse> m_done;
  QNetworkAccessManager m_manager;
  QNetworkReply* m_reply;
};

// With `address`, the connection goes there, while the name that is asked for and verified stays.
QNetworkRequest makeMessage(const HttpRequest& request, QUrl url,
                            const std::optional<QString>& address) {
  QNetworkRequest message;
  for (const auto& [name, value] : request.headers)
    message.setRawHeader(name.toUtf8(), value.simplified().toUtf8());
  if (address && !QHostAddress(*address).isNull()) {
    message.setRawHeader("Host",
                         url.adjusted(QUrl::RemoveUserInfo).authority(QUrl::FullyEncoded).toUtf8());
    message.setPeerVerifyName(url.host(QUrl::FullyEncoded));
    url.setHost(*address);
  }
  message.setUrl(url);
  message.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
  message.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       QNetworkRequest::ManualRedirectPolicy);
  message.setTransferTimeout(static_cast<int>(request.timeout.count()));
  // Offered here, the codings are left packed by Qt and unpacked by PackedBody, which tells a cut
  // stream from a whole one; maxBytes bounds what is unpacked.
  if (!message.hasRawHeader("Accept-Encoding"))
    message.setRawHeader("Accept-Encoding", kPackedBodyCodings);
  return message;
}

bool isRedirect(const HttpResponse& response) {
  return QList{301, 302, 303, 307, 308}.contains(response.status) &&
         response.headers.contains("location");
}

// Each hop is routed and looked up on its own.
Future<HttpResponse> follow(QObject* owner, QPointer<const AppHttpService> service,
                            HttpRequest request) {
  QUrl url(request.url.trimmed());
  std::optional<QDeadlineTimer> until;
  if (request.totalTimeout.count() > 0) until = QDeadlineTimer(request.totalTimeout);
  for (int hop = 0; service && hop <= kMostRedirects; ++hop) {
    const QString host = url.host();
    if ((url.scheme() != "http" && url.scheme() != "https") || host.isEmpty())
      co_return Fail("not an http or https URL");
    const int proxyPort = request.useProxy ? service->resolveAppProxy(host) : 0;
    std::optional<QString> address;
    if (proxyPort == 0 && !request.dohServer.isEmpty() && host != "localhost" &&
        QHostAddress(host).isNull()) {
      address = AWAIT(service->lookupDoh(owner, request.dohServer, url.host(QUrl::FullyEncoded)));
    }
    const HttpResponse response =
        AWAIT((new Exchange(owner, request, makeMessage(request, url, address), proxyPort, until))
                  ->response());
    if (request.method != "GET" || !isRedirect(response)) co_return response;

    const QUrl next = url.resolved(QUrl(response.headers["location"]));
    if (url.scheme() == "https" && next.scheme() != "https")
      co_return Fail("redirected from https to an unprotected URL");
    if (next.host() != url.host()) {
      request.headers.removeIf([](const std::pair<QString, QString>& header) {
        return std::ranges::any_of(kDeviceIdHeaders, [&](const char* name) {
          return header.first.compare(QLatin1String(name), Qt::CaseInsensitive) == 0;
        });
      });
    }
    url = next;
  }
  co_return Fail("too many redirects");
}

Result<Value> jsonIn(const HttpResponse& response) {
  if (!response.isSuccess()) return Fail("HTTP {}", response.status);
  return ParseJson(toView(response.body));
}

void logErrorBody(const HttpResponse& response) {
  constexpr qsizetype kMostShown = 200;
  QString text = QString::fromUtf8(response.body.left(4 * (kMostShown + 1)));
  if (text.size() > kMostShown) text = text.left(kMostShown) + "…";
  printLog(qformat("getFileResponseForUrl HTTP {} {}", response.status, text), LogLevel::warning);
}

}  // namespace

DownloadOptions subscriptionRequestOptions(const AppState& state) {
  const AppSettingProps& settings = state.appSetting.get();
  return {.timeout = std::chrono::seconds(settings.subscriptionTimeout),
          .viaProxy = settings.subscriptionKeepProxyThrough,
          .dohServer = settings.subscriptionDns,
          .hwid = settings.subscriptionSendHwid ? state.deviceId.get() : QString()};
}

// Subscription servers choose a format by these words, so they are the same on every desktop.
QString buildUserAgent() {
  return qformat("Kestrune/v{} drovak-desktop Platform/windows", build::kVersion);
}

QString mapNetworkError(const Error& error) {
  const bool isNetwork = error.Is(kErrHttpConnection) || error.Is(kErrHttpRoute);
  return isNetwork ? AppStrings::networkException() : AppStrings::unknownNetworkError();
}

AppHttpService::AppHttpService(const AppState& state) : m_state(state) {}

QString AppHttpService::currentUserAgent() const {
  return firstNonBlank(m_state.patchDrovakConfig->globalUa, buildUserAgent());
}

int AppHttpService::resolveAppProxy(const QString& host) const {
  if (host == "127.0.0.1") return 0;
  const ProxyState& proxy = m_state.proxyState.peek();
  printLog(qformat("find {} proxy: {}", host, proxy.isStart));
  return proxy.isStart ? proxy.port : 0;
}

Future<HttpResponse> AppHttpService::send(QObject* owner, const HttpRequest& request) const {
  HttpRequest complete = request;
  complete.headers.prepend({"User-Agent", currentUserAgent()});  // a later one replaces it
  return follow(owner, this, complete);
}

Future<HttpResponse> AppHttpService::getFileResponseForUrl(QString url, QString userAgent,
                                                           std::optional<DownloadOptions> options) {
  HttpRequest request;
  request.url = url;
  request.totalTimeout = kLongestDownload;
  if (!userAgent.trimmed().isEmpty()) request.headers.emplaceBack("User-Agent", userAgent);
  const auto route = [&](bool useProxy) {
    request.useProxy = useProxy;
    request.dohServer = firstNonBlank(options->dohServer, useProxy ? "" : kDefaultSubscriptionDns);
  };
  if (options) {
    request.timeout = options->timeout;
    route(options->viaProxy);
    if (!options->hwid.isEmpty()) {
      for (const char* name : kDeviceIdHeaders) request.headers.emplaceBack(name, options->hwid);
    }
  }

  Result<HttpResponse> response = AWAIT_RESULT(send(this, request));
  if (!response && options && options->viaProxy && response.error().Is(kErrHttpRoute)) {
    printLog("getFileResponseForUrl proxy failed, retry direct", LogLevel::warning);
    route(false);
    response = AWAIT_RESULT(send(this, request));
  }
  if (!response) {
    printLog(qformat("getFileResponseForUrl error {}: {}", loggableUrl(url), response.error()));
    if (response.error().Is(kErrHttpTooLarge))
      co_return Fail(Error(AppStrings::downloadTooLarge().toStdString(), response.error()));
    co_return Fail(Error(mapNetworkError(response.error()).toStdString(), response.error()));
  }
  if (response->isSuccess()) co_return response;
  logErrorBody(*response);
  co_return Fail("{}", AppStrings::httpRequestFailed(response->status));
}

Future<std::optional<QString>> AppHttpService::lookupDoh(QObject* owner, const QString& server,
                                                         const QString& host) const {
  QUrl url(server);
  QUrlQuery query(url);
  for (const auto& [key, value] : TextPairs{{"name", host}, {"type", "A"}}) {
    query.removeAllQueryItems(key);
    query.addQueryItem(key, value);
  }
  url.setQuery(query);
  // Direct, like the request that it serves: the proxy may be what has just failed.
  const HttpRequest request{
      .url = url.toString(QUrl::FullyEncoded),
      .headers = {{"User-Agent", kBrowserUserAgent}, {"accept", "application/dns-json"}},
      .timeout = std::chrono::seconds(5),
      .maxBytes = kLookupLimit,
      .useProxy = false};
  return send(owner, request)
      .then(owner, &jsonIn)
      .onResult(owner, [](const Result<Value>& answer) -> std::optional<QString> {
        if (!answer) {
          printLog(qformat("lookupDoh error {}", answer.error()), LogLevel::warning);
          return std::nullopt;
        }
        for (const Value& record : (*answer)["Answer"].AsList()) {
          if (record["type"].AsInt() == 1 && !record["data"].AsString().empty())
            return textOf(record["data"]);
        }
        return std::nullopt;
      });
}

Future<IpInfo> AppHttpService::lookupIpInfo(QObject* owner, const outside::IpService& service,
                                            std::chrono::milliseconds timeout) const {
  const HttpRequest request{.url = service.url,
                            .headers = {{"User-Agent", kBrowserUserAgent}},
                            .timeout = timeout,
                            .maxBytes = kLookupLimit};
  return send(owner, request)
      .then(owner, &jsonIn)
      .then(owner, [service](const Value& answer) -> Result<IpInfo> {
        const Value& address = answer[service.address_key];
        const Value& country = answer[service.country_key];
        if (!address.IsString() || !country.IsString()) return Fail("invalid json");
        return IpInfo{textOf(address), textOf(country)};
      });
}

}  // namespace kestrune::app
