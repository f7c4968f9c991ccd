/*
 * Talks to the Windows helper service over HTTP to check that it is the expected one and to start
 * or stop a core session. Each request first tries the port with a plain socket, then sends the
 * HTTP request, and ends in an answer whose status is 0 when no HTTP response came. Ping turns the
 * answer into a readiness, while start and stop turn it into a result or an exception value. Those
 * two trust no 200 answer until its JSON fits the session asked for.
 */
#include "app/core_link/helper_client.h"

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QUrl>

#include "app/models/app_log.h"
#include "app/state/qt_text.h"
#include "base/json.h"
#include "platform/this_process.h"

namespace kestrune::app {
namespace {

constexpr std::chrono::milliseconds kConnectTimeout{300};
// Given to Qt as a transfer time-out, which counts the time without any bytes moving and not the
// length of the whole request.
constexpr std::chrono::milliseconds kReceiveTimeout{2000};

// The body as a JSON object; none for anything else.
std::optional<Value> jsonObject(const QByteArray& body) {
  Result<Value> value = ParseJson(toView(body));
  // Arrays and plain values are refused as well, so callers can look up keys at once.
  if (!value || !value->IsMap()) return std::nullopt;
  return std::move(*value);
}

// Makes two spellings of one path comparable, as Windows ignores case and takes both slashes:
// "C:\Apps\.\Tool.exe" and "c:/apps/tool.exe" both become "c:/apps/tool.exe".
QString normalisedWindowsPath(QString path) {
  path.replace('\\', '/');
  return QDir::cleanPath(path).toLower();
}

QString textOrNull(const std::optional<QString>& text) { return text ? *text : "null"; }

// 32 hex digits of 4 bits each make the 128 bits that the error texts speak of. Capital letters
// are refused.
bool isSessionId(const QString& id) {
  static const QRegularExpression pattern("^[0-9a-f]{32}$");
  return pattern.match(id).hasMatch();
}

// Turns a failed request into an exception, from the most specific form of answer to the least. A
// 409 to stop with {"reason": "x"} gives the code "x" and the whole object as details. The same
// body in answer to start has neither a code nor a message, so it ends as "transportError". Status
// 0 means that no HTTP answer came, so only the transport's text is left to report.
WindowsHelperException failureOf(std::string_view word, int status, const QByteArray& body,
                                 const QString& transportText, bool stop) {
  const std::optional<Value> object = jsonObject(body);
  if (status != 0) {
    if (stop && status == 409 && object && (*object)["reason"].IsString()) {
      return {toQString((*object)["reason"].AsString()),
              "Helper refused to stop the requested Core session", *object};
    }
    if (object && (*object)["code"].IsString() && (*object)["message"].IsString()) {
      return {toQString((*object)["code"].AsString()), toQString((*object)["message"].AsString()),
              (*object)["details"]};
    }
    return {"transportError", qformat("Helper {} request failed", word),
            Value(transportText.toStdString())};
  }
  return {"transportError",
          word == "start" ? "Unable to start Core through Helper"
                          : "Unable to stop Core through Helper",
          Value(transportText.toStdString())};
}

}  // namespace

namespace {

WindowsHelperException invalidAnswer(std::string_view word, const QByteArray& body) {
  return {"invalidResponse", qformat("Helper returned an invalid {} response", word),
          Value(body.toStdString())};
}

// The JSON object of a 200 answer to start or stop, or the failure that the answer is.
std::variant<Value, WindowsHelperException> answerObject(
    std::string_view word, const Result<WindowsHelperClient::Answer>& result) {
  const bool stop = word == "stop";
  // A failed future and an answer with status 0 are handled alike; they differ only in where the
  // error text is found.
  if (!result || result->status == 0) {
    return failureOf(word, 0, {}, result ? result->error : toQString(result.error()), stop);
  }
  const WindowsHelperClient::Answer& got = *result;
  if (got.status < 200 || got.status > 299)
    return failureOf(word, got.status, got.body, got.error, stop);
  // Other successes, such as 204, are refused too: callers rely on a 200 with an object in its
  // body.
  if (got.status != 200) {
    return WindowsHelperException{"unexpectedStatus",
                                  qformat("Helper {} returned HTTP {}", word, got.status),
                                  Value(got.body.toStdString())};
  }
  std::optional<Value> object = jsonObject(got.body);
  if (!object) return invalidAnswer(word, got.body);
  return std::move(*object);
}

}  // namespace

QString WindowsHelperException::toString() const {
  const QString detailsText = details.IsNull() ? "null" : toQString(ToJson(details));
  return "WindowsHelperException(" + code + ", " + message + ", " + detailsText + ")";
}

WindowsHelperClient::WindowsHelperClient(QString programFolder, QString baseUrl)
    : m_programFolder(std::move(programFolder)),
      m_baseUrl(std::move(baseUrl)),
      m_network(new QNetworkAccessManager(this)) {
  // Local requests go straight to the helper, whatever proxy the application has set.
  m_network->setProxy(QNetworkProxy::NoProxy);
}

WindowsHelperClient::~WindowsHelperClient() = default;

QString WindowsHelperClient::expectedServicePath() const {
  // "C:/Apps/Kestrune" becomes "C:\Apps\Kestrune\" before the service's name is added; a folder
  // that already ends in a slash gets no second one.
  QString folder = m_programFolder;
  folder.replace('/', '\\');
  if (!folder.endsWith('\\')) folder += '\\';
  return folder + "KestruneHelperService" + toQString(platform::ProgramSuffix());
}

// Only a well-formed digest is remembered. A missing or broken manifest gives an empty string and
// is read again on the next call, so one that appears later is found. Once a digest is held,
// changes to the file go unnoticed for the life of this client.
QString WindowsHelperClient::readCoreSha256() {
  if (!m_coreSha256.isEmpty()) return m_coreSha256;
  QFile file(m_programFolder + "/manifest.json");
  if (!file.open(QIODevice::ReadOnly)) return {};
  const std::optional<Value> manifest = jsonObject(file.readAll());
  if (!manifest || !(*manifest)["coreSha256"].IsString()) return {};
  const QString digest = toQString((*manifest)["coreSha256"].AsString());
  static const QRegularExpression pattern("^[0-9a-f]{64}$");
  if (!pattern.match(digest).hasMatch()) return {};
  m_coreSha256 = digest;
  return digest;
}

// Works in two stages, a bare TCP probe and then the HTTP request. The probe ends in one of three
// ways: the timer, an error or a connection. Each of them first disconnects the probe's signals,
// so that another cannot follow it. Failures are reported inside the Answer, not as a failed
// future.
Future<WindowsHelperClient::Answer> WindowsHelperClient::request(const QByteArray& method,
                                                                 const QString& path,
                                                                 const QByteArray& body,
                                                                 std::shared_ptr<bool> cancelled) {
  const QUrl url(m_baseUrl + path);
  Promise<Answer> promise;
  // A service that is not there should not cost the receive time-out.
  auto* probe = new QTcpSocket(this);
  probe->setProxy(QNetworkProxy::NoProxy);
  // The callback has to delete its own timer, whose handle exists only once startTimeout has
  // returned. The shared holder is filled right after that call.
  const auto self = std::make_shared<QPointer<QObject>>();
  const QPointer<QObject> timer = internal::startTimeout(kConnectTimeout, [probe, promise, self] {
    // A busy loop may come to the timer before it hears that the socket connected or failed: ask
    // the socket itself, whose answer then runs its handler, before calling the service absent.
    if (probe->waitForConnected(0) || probe->state() != QAbstractSocket::ConnectingState) return;
    if (*self) (*self)->deleteLater();
    probe->disconnect();
    probe->deleteLater();
    promise.complete(Answer{.error = "connection timed out"});
  });
  *self = timer;
  QObject::connect(probe, &QTcpSocket::errorOccurred, probe, [probe, timer, promise] {
    if (timer) timer->deleteLater();
    probe->disconnect();
    // Deletion waits for the event loop, so the error text can still be read from the probe below.
    probe->deleteLater();
    promise.complete(Answer{.error = probe->errorString()});
  });
  QObject::connect(probe, &QTcpSocket::connected, probe, [=, this] {
    if (timer) timer->deleteLater();
    probe->disconnect();
    probe->deleteLater();
    // The caller may have given up while the probe was connecting; then no HTTP request is sent.
    if (cancelled && *cancelled) return promise.complete(Answer{.error = "cancelled"});
    QNetworkRequest request(url);
    request.setTransferTimeout(static_cast<int>(kReceiveTimeout.count()));
    if (!body.isEmpty()) request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    QNetworkReply* reply = m_network->sendCustomRequest(request, method, body);
    if (cancelled) {
      // The flag sends no signal of its own, so it is looked at whenever data arrives. A reply
      // that stays silent is ended by the transfer time-out instead.
      QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [reply, cancelled] {
        if (*cancelled) reply->abort();
      });
    }
    // Qt emits this after errors and aborts too, so the promise is completed in those cases as
    // well.
    QObject::connect(reply, &QNetworkReply::finished, this, [reply, promise] {
      reply->deleteLater();
      // Without an HTTP response the attribute is empty and toInt gives 0, the mark for a
      // transport failure. A response such as 409 keeps its status and body, which the callers
      // read.
      Answer answer{.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
                    .body = reply->readAll()};
      int marks = 0;
      for (const auto& [name, value] : reply->rawHeaderPairs()) {
        // Header names are compared in lower case because HTTP gives their case no meaning.
        if (name.toLower() != "x-kestrune-helper-protocol") continue;
        answer.protocol = QString::fromUtf8(value);
        ++marks;
      }
      answer.protocolTwice = marks > 1;
      if (answer.status == 0) answer.error = reply->errorString();
      promise.complete(std::move(answer));
    });
  });
  // Started last, when both handlers and the timer are in place. Port 80 is used if the base URL
  // names none.
  probe->connectToHost(url.host(), static_cast<quint16>(url.port(80)));
  return promise.future();
}

Future<WindowsHelperReadiness> WindowsHelperClient::ping(
    std::optional<std::chrono::milliseconds> timeout, bool logFailures) {
  // A deadline that has already passed costs neither a manifest read nor a request.
  if (timeout && timeout->count() <= 0) return readyFuture(WindowsHelperReadiness::notReady);
  const auto fail = [logFailures](const QString& reason) {
    if (logFailures) printLog(reason, LogLevel::warning);
    return WindowsHelperReadiness::notReady;
  };
  const QString digest = readCoreSha256();
  if (digest.isEmpty()) {
    // Logged even when `logFailures` is false, unlike the failures of the request itself.
    printLog("Core manifest is missing or invalid", LogLevel::warning);
    return readyFuture(WindowsHelperReadiness::manifestMissing);
  }
  const auto cancelled = std::make_shared<bool>(false);
  Future<Answer> answer = request("GET", "/ping?coreSha256=" + digest, {}, cancelled);
  if (timeout) {
    answer = withTimeout(answer, *timeout, Error("helper ping deadline exceeded"));
    // Runs when the answer or the deadline comes, whichever is first. After a deadline it makes
    // the abandoned request stop; after an answer the request is over and the flag changes
    // nothing.
    answer.onDone(this, [cancelled] { *cancelled = true; });
  }
  return answer.onResult(this, [this, fail](const Result<Answer>& result) {
    if (!result) return fail("helper ping failed: " + toQString(result.error()));
    const Answer& got = *result;
    if (got.protocolTwice) return fail("helper ping failed: the protocol header was given twice");
    if (got.status == 0) return fail("helper ping failed: " + got.error);
    const QString protocol = textOrNull(got.protocol);
    if (got.status == 200) {
      // A missing header is an empty optional, which equals no string, so it counts as a mismatch
      // and is logged as "null".
      if (got.protocol != toQString(kHelperProtocol))
        return fail("helper protocol mismatch: " + protocol);
      // The helper answers with its own path. Comparing it with the one beside this program tells
      // a helper of another installation apart, even if it speaks the same protocol.
      if (normalisedWindowsPath(QString::fromUtf8(got.body)) !=
          normalisedWindowsPath(expectedServicePath())) {
        return fail("helper executable path mismatch");
      }
      return WindowsHelperReadiness::ready;
    }
    if (got.status == 409) {
      const std::optional<Value> object = jsonObject(got.body);
      // The named code is looked for first, whatever the protocol header says. For any other 409
      // the header decides: with the expected protocol the helper could not reach the core's file,
      // otherwise the conflict came from something unknown.
      if (object && (*object)["code"].IsString() &&
          (*object)["code"].AsString() == "coreSha256Mismatch") {
        return fail("Helper Core SHA256 mismatch");
      }
      if (got.protocol == toQString(kHelperProtocol)) {
        return fail("helper could not access the Core executable");
      }
      return fail("helper returned an unrecognized conflict (protocol " + protocol + ")");
    }
    return fail(
        qformat("helper ping returned HTTP {} (protocol {})", got.status, protocol.toStdString()));
  });
}

Future<HelperOutcome<HelperStartResult>> WindowsHelperClient::start(const QString& address,
                                                                    const QString& sessionId) {
  using Outcome = HelperOutcome<HelperStartResult>;
  if (!isSessionId(sessionId)) {
    return readyFuture(Outcome(WindowsHelperException{
        "invalidSessionId", "Core session ID must be 128-bit lowercase hexadecimal", {}}));
  }
  const std::string body =
      ToJson(ValueMap{{"address", address.toStdString()}, {"sessionId", sessionId.toStdString()}});
  // No cancel flag is passed, so only the connect and transfer time-outs bound this request.
  return request("POST", "/start", QByteArray::fromStdString(body))
      .onResult(this, [sessionId](const Result<Answer>& result) -> Outcome {
        std::variant<Value, WindowsHelperException> object = answerObject("start", result);
        if (auto* failed = std::get_if<WindowsHelperException>(&object)) return *failed;
        const Value& answer = std::get<Value>(object);
        const Value& id = answer["sessionId"];
        const Value& pid = answer["pid"];
        // The answer must repeat the session asked for, so that the pid of another session is not
        // taken for this one; a pid of 0 or less is refused. The result is known to hold an answer
        // here, since answerObject gives an object only for a 200.
        if (!id.IsString() || toQString(id.AsString()) != sessionId || !pid.IsInt() ||
            pid.AsInt() <= 0) {
          return invalidAnswer("start", result->body);
        }
        return HelperStartResult{sessionId, pid.AsInt()};
      });
}

Future<HelperOutcome<HelperStopResult>> WindowsHelperClient::stop(const QString& sessionId) {
  using Outcome = HelperOutcome<HelperStopResult>;
  if (!isSessionId(sessionId)) {
    return readyFuture(Outcome(WindowsHelperException{
        "invalidSessionId", "Core session ID must be 128-bit lowercase hexadecimal", {}}));
  }
  const std::string body = ToJson(ValueMap{{"sessionId", sessionId.toStdString()}});
  return request("POST", "/stop", QByteArray::fromStdString(body))
      .onResult(this, [sessionId](const Result<Answer>& result) -> Outcome {
        std::variant<Value, WindowsHelperException> object = answerObject("stop", result);
        if (auto* failed = std::get_if<WindowsHelperException>(&object)) return *failed;
        const Value& answer = std::get<Value>(object);
        const Value& id = answer["sessionId"];
        const Value& stopped = answer["stopped"];
        // Find tells an absent key from one that is present, which the check below depends on.
        const Value* reason = answer.Find("reason");
        // Two shapes are accepted: `stopped` true with no "reason" key at all, or `stopped` false
        // with the reason "notRunning". So a false result means there was nothing to stop, while a
        // refusal by the helper arrives as an exception.
        const bool valid =
            id.IsString() && toQString(id.AsString()) == sessionId && stopped.IsBool() &&
            (stopped.AsBool()
                 ? reason == nullptr
                 : reason != nullptr && reason->IsString() && reason->AsString() == "notRunning");
        if (!valid) return invalidAnswer("stop", result->body);
        return HelperStopResult{stopped.AsBool()};
      });
}

}  // namespace kestrune::app
