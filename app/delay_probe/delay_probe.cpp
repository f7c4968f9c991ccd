#include "app/delay_probe/delay_probe.h"

#include <QElapsedTimer>
#include <QHostInfo>
#include <QNetworkProxy>
#include <QTcpSocket>
#include <QThreadPool>

#include "app/state/coroutine.h"
#include "app/state/qt_text.h"
#include "app/state/worker.h"
#include "base/codec.h"
#include "platform/ping.h"

namespace kestrune::app {
namespace {

using std::chrono::milliseconds;

constexpr int kAtOnce = 50;

struct Run {
  AppState& state;
  QList<ProbeTarget> waiting;
  ConnectivityTestMethod method;
  QString testUrl;
  milliseconds limit;
  // Whose servers they are: those still waiting when it changes are another profile's, whose
  // delays would show for the new one's servers of their names.
  std::optional<qint64> profile;
};

// Apart from the measuring, so that a slow resolver does not count as distance.
Future<QHostAddress> resolve(QObject* context, const QString& host) {
  if (const QHostAddress literal(host); !literal.isNull()) return readyFuture(literal);
  const Promise<QHostAddress> promise;
  QHostInfo::lookupHost(host, context, [promise](const QHostInfo& info) {
    const QList<QHostAddress> all = info.addresses();
    if (all.isEmpty()) return promise.complete(Fail("{}", info.errorString()));
    // IPv4 first: many networks have no way out for the other.
    const auto ipv4 = std::find_if(all.begin(), all.end(), [](const QHostAddress& one) {
      return one.protocol() == QAbstractSocket::IPv4Protocol;
    });
    promise.complete(ipv4 != all.end() ? *ipv4 : all.first());
  });
  return promise.future();
}

Future<milliseconds> connectOnce(QObject* context, const QHostAddress& address, quint16 port,
                                 milliseconds limit) {
  if (port == 0) return Fail("invalid port");
  const Promise<milliseconds> promise;
  auto* socket = new QTcpSocket(context);
  socket->setProxy(QNetworkProxy::NoProxy);
  QElapsedTimer timer;
  timer.start();
  QObject::connect(socket, &QTcpSocket::connected,
                   [=] { promise.complete(milliseconds(timer.elapsed())); });
  QObject::connect(socket, &QTcpSocket::errorOccurred,
                   [=] { promise.complete(Fail("{}", socket->errorString())); });
  socket->connectToHost(address, port);
  return withTimeout(promise.future(), limit).onDone(socket, [socket] { socket->deleteLater(); });
}

Future<milliseconds> pingOnce(const QHostAddress& address, milliseconds limit) {
  // Threads of their own, since they only wait. Never destroyed: the exit need not wait with them.
  static auto* pool = new QThreadPool;
  pool->setMaxThreadCount(kAtOnce);
  return runInWorker(pool,
                     [text = address.toString().toStdString(), limit]() -> Result<milliseconds> {
                       const IpAddr parsed = TRY(IpAddr::Parse(text));
                       const auto roundTrip = TRY(platform::Ping(parsed, limit));
                       return std::chrono::ceil<milliseconds>(roundTrip);
                     });
}

Future<milliseconds> measure(QObject* context, std::shared_ptr<Run> run, ProbeTarget target) {
  const QHostAddress address = AWAIT(withTimeout(resolve(context, target.host), run->limit));
  co_return AWAIT_RESULT(run->method == ConnectivityTestMethod::icmp
                             ? pingOnce(address, run->limit)
                             : connectOnce(context, address, target.port, run->limit));
}

Future<void> workThrough(QObject* context, std::shared_ptr<Run> run) {
  while (!run->waiting.isEmpty() && run->state.currentProfileId.peek() == run->profile) {
    const ProbeTarget target = run->waiting.takeFirst();
    const int test = run->state.startDelayTest(target.name, run->testUrl);
    const Result<milliseconds> delay = AWAIT_RESULT(measure(context, run, target));
    if (!delay && delay.error().Is(kErrPermission)) {
      run->state.endDelayTest(test, {target.name, run->testUrl, std::nullopt});
      co_return Fail("ICMP: {}", delay.error());
    }
    run->state.endDelayTest(test,
                            {target.name, run->testUrl,
                             delay ? std::max(1, static_cast<int>(delay->count())) : kDelayFailed});
  }
  co_return {};
}

}  // namespace

std::optional<ProbeTarget> probeTargetOf(const ValueMap& node) {
  ProbeTarget target{toQString(node["name"].ToString()), toQString(node["server"].ToString())};
  if (target.name.isEmpty() || target.host.isEmpty()) return std::nullopt;
  // The port as the core reads it, 0x1BB for 443 too. One that is given but that no connection can
  // reach stays 0, and measures as failing: at 443 in its place the delay would be another
  // service's.
  if (const Value& port = node["port"]; !port.ToString().empty())
    target.port = DecodeAs<quint16>(port, kProxyDecoder).value_or(0);
  return target;
}

Future<void> testNodeDelaysDirect(QObject* context, AppState& state, QList<ProbeTarget> targets,
                                  ConnectivityTestMethod method) {
  const std::chrono::seconds limit(std::clamp(state.appSetting.peek().urlTestTimeout, 1, 3600));
  const auto run = std::make_shared<Run>(Run{state, std::move(targets), method, state.realTestUrl(),
                                             limit, state.currentProfileId.peek()});
  std::vector<Future<void>> workers;
  while (workers.size() < kAtOnce && !run->waiting.isEmpty())
    workers.push_back(workThrough(context, run));
  return whenAll(std::move(workers)).onDone(context, [&state] { incrementCounter(state.sortNum); });
}

Future<int> latencyOfHost(QObject* context, QString address) {
  constexpr milliseconds kLimit{2000};
  Result<milliseconds> time = AWAIT_RESULT(pingOnce(QHostAddress(address), kLimit));
  if (!time) {
    time = AWAIT(connectOnce(context, QHostAddress(address), 53, kLimit));
  }
  co_return std::max(1, static_cast<int>(time->count()));
}

}  // namespace kestrune::app
