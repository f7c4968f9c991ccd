#include "app/core_link/core_rpc_client.h"

#include <algorithm>

#include "app/models/app_log.h"
#include "app/state/worker.h"
#include "base/json.h"

namespace kestrune::app {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kConnectLimit = std::chrono::seconds(10);
constexpr milliseconds kReplyGrace = std::chrono::seconds(30);
constexpr qsizetype kLargeMessage = 64 << 10;  // parsed on a worker

Error exception(ErrorCode code, std::string_view codeText, std::string_view message,
                const Value& details) {
  return {code,
          fmt::format("CoreMethodException({}, {}, {})", codeText, message, TextForm(details))};
}

Error clientClosed() {
  return coreMethodError(kErrTransportDisconnected, "Core RPC client is closed");
}

// A large message, as the configuration that getConfig reads, is let go of on a worker too, by
// whichever holder of its answer lets go of it last.
Result<SharedValue> parse(const QByteArray& message) {
  Value value = TRY(ParseJson(toView(message)));
  if (!value.IsMap()) return Fail("Core transport data is not an object");
  if (message.size() >= kLargeMessage) return releasedInWorker(std::move(value));
  return std::make_shared<const Value>(std::move(value));
}

}  // namespace

Error coreMethodError(ErrorCode code, std::string_view message) {
  return exception(code, code.text, message, {});
}

LogLevel logLevelForError(const Error& error) {
  const bool isLink =
      error.IsTimeout() || error.Is(kErrTransportDisconnected) || error.Is(kErrTransportError);
  return isLink ? LogLevel::debug : LogLevel::warning;
}

struct CoreRpcClient::Call {
  CoreMethod method;
  milliseconds limit;
  std::string unsent;  // empty once it is on its way
  QElapsedTimer age;
  Promise<SharedValue> answer;
};

CoreRpcClient::CoreRpcClient(IpcTransport& transport, milliseconds defaultLimit)
    : m_transport(transport), m_defaultLimit(defaultLimit) {
  m_sinceActivity.start();
  m_expiry.setInterval(milliseconds(200));
  m_expiry.callOnTimeout(this, &CoreRpcClient::expireCalls);
  connect(&transport, &IpcTransport::connected, this, &CoreRpcClient::transmitWaitingCalls);
  connect(&transport, &IpcTransport::received, this, &CoreRpcClient::receive);
  connect(
      &transport, &IpcTransport::disconnected, this, [this](const std::optional<Error>& failure) {
        failAll(failure
                    ? exception(kErrTransportError, kErrTransportError.text,
                                "Core transport failed", failure->text())
                    : coreMethodError(kErrTransportDisconnected, "Core transport disconnected"));
      });
}

CoreRpcClient::~CoreRpcClient() = default;

Future<SharedValue> CoreRpcClient::call(CoreMethod method, Value arguments,
                                        std::optional<milliseconds> limit) {
  if (m_closed) return Fail(clientClosed());
  const qint64 id = ++m_lastId;
  const Value message = ValueMap{
      {"id", std::to_string(id)}, {"method", Encode(method)}, {"arguments", std::move(arguments)}};
  auto call = std::make_unique<Call>(Call{method, limit.value_or(m_defaultLimit), ToJson(message)});
  call->age.start();
  const Future<SharedValue> answer = call->answer.future();
  m_pending.emplace(id, std::move(call));
  if (!m_expiry.isActive()) m_expiry.start();
  transmitWaitingCalls();
  return answer;
}

void CoreRpcClient::close() {
  m_closed = true;
  failAll(clientClosed());
}

void CoreRpcClient::transmitWaitingCalls() {
  if (!m_transport.isConnected()) return;
  std::vector<std::pair<qint64, Error>> refused;
  for (const auto& [id, call] : m_pending) {
    if (call->unsent.empty()) continue;
    const Status sent = m_transport.send(std::exchange(call->unsent, {}));
    if (sent) continue;
    const std::string message = fmt::format("Unable to send {} to Core", enumName(call->method));
    refused.emplace_back(
        id, exception(kErrTransportError, kErrTransportError.text, message, sent.error().text()));
  }
  for (const auto& [id, error] : refused) finish(id, Fail(error));
}

void CoreRpcClient::expireCalls() {
  const milliseconds idle(m_sinceActivity.elapsed());
  std::vector<qint64> expired;
  for (const auto& [id, call] : m_pending) {
    const milliseconds age(call->age.elapsed());
    const milliseconds hardLimit = call->unsent.empty()
                                       ? std::min(6 * call->limit, call->limit + kReplyGrace)
                                       : std::min(call->limit, kConnectLimit);
    if (age < hardLimit && std::min(age, idle) < call->limit) continue;
    printLog(qformat("Core method {} timed out after {}ms", enumName(call->method), age.count()),
             LogLevel::warning);
    expired.push_back(id);
  }
  for (const qint64 id : expired) finish(id, std::make_shared<const Value>());
}

void CoreRpcClient::receive(const QByteArray& message) {
  const bool large = message.size() >= kLargeMessage;
  if (!large && m_arrived.empty()) return dispatch(parse(message));
  std::optional<Result<SharedValue>>& reading = m_arrived.emplace_back();
  if (!large) {
    reading = parse(message);
    return;
  }
  // The reading stays where it is until it is done: only done ones leave the queue.
  runInWorker([message] {
    return parse(message);
  }).onResult(this, [this, &reading](const Result<SharedValue>& parsed) {
    reading = parsed;
    dispatchArrived();
  });
}

void CoreRpcClient::dispatchArrived() {
  while (!m_arrived.empty() && m_arrived.front()) {
    const Result<SharedValue> parsed = std::move(*m_arrived.front());
    m_arrived.pop_front();
    dispatch(parsed);
  }
}

void CoreRpcClient::dispatch(const Result<SharedValue>& parsed) {
  const auto drop = [](const Error& error) {
    printLog(qformat("Failed to parse transport data: {}", error), LogLevel::error);
  };
  if (!parsed) return drop(parsed.error());
  const Value& message = **parsed;

  if (message.Contains("method")) {
    const Result<CoreMethod> method = DecodeAs<CoreMethod>(message["method"]);
    if (!method) return drop(method.error());
    if (*method == CoreMethod::message) return emit pushed(message["arguments"]);
    return printLog("Unknown core callback method: " + enumName(*method), LogLevel::warning);
  }

  m_sinceActivity.restart();
  const qint64 id = textOf(message["id"]).toLongLong();
  const Value& error = message["error"];
  if (!error.IsMap()) return finish(id, SharedValue(*parsed, &message["result"]));
  finish(id, Fail(exception(kErrCoreError, error["code"].AsString(), error["message"].AsString(),
                            error["details"])));
}

void CoreRpcClient::finish(qint64 id, Result<SharedValue> outcome) {
  if (const auto call = m_pending.extract(id)) call.mapped()->answer.complete(std::move(outcome));
  if (m_pending.empty()) m_expiry.stop();
}

void CoreRpcClient::failAll(const Error& error) {
  while (!m_pending.empty()) finish(m_pending.begin()->first, Fail(error));
}

}  // namespace kestrune::app
