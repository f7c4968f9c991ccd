/*
 * Turns typed requests into calls over one transport, which the RPC client and the process
 * supervisor share, and decodes what comes back. A call that runs out of time arrives here as a
 * null value, not as an error, so each method must choose what null means: a neutral value, a
 * failure or nothing of note. Pushed messages and the loss of the process both leave through the
 * event bus.
 */
#include "app/core_link/core_api.h"

#include "app/l10n/app_strings.h"
#include "app/state/qt_text.h"
#include "app/state/worker.h"

namespace kestrune::app {
namespace {

constexpr int kDelayTestMilliseconds = 5000;
// One second more than the 5000 ms given to the core for the test, so that the core's own verdict
// can arrive before the call gives up on it.
constexpr std::chrono::seconds kDelayCallLimit{6};

// Null becomes T(): false, an empty text, an empty list or no value. Behind requireAnswer() null
// has failed already, so there this only decodes.
template <typename T>
Result<T> decodeOrNeutral(const SharedValue& answer) {
  return answer->IsNull() ? T() : DecodeAs<T>(*answer);
}

}  // namespace

// Both members use m_transport, which must stay declared before them: members are built in the
// order of declaration and destroyed in reverse.
CoreApi::CoreApi(std::unique_ptr<CoreLauncher> launcher, std::chrono::milliseconds callLimit)
    : m_rpc(m_transport, callLimit), m_supervisor(m_transport, std::move(launcher)) {
  connect(&m_rpc, &CoreRpcClient::pushed, &m_events, &CoreEventBus::handlePushedMessages);
  connect(&m_supervisor, &CoreProcessSupervisor::lost, this, [this](const Error& failure) {
    // Has the shape of a message from the core, so that listeners hear of a lost process the same
    // way as of any pushed event.
    m_events.handlePushedMessages(ValueMap{{"type", "crash"}, {"data", failure.text()}});
  });
}

Future<void> CoreApi::requestCoreRunning() {
  return m_supervisor.requestLifecycle(LifecycleTarget::running);
}

Future<void> CoreApi::requestCoreRestart() {
  return m_supervisor.requestLifecycle(LifecycleTarget::restarted);
}

Future<void> CoreApi::closeCoreService() {
  if (!m_closed) {
    // Calls are closed off before the process is asked to stop, so that later ones fail instead of
    // waiting for a core that won't return. The kept future makes a repeated close wait for the
    // same stop.
    m_rpc.close();
    m_closed = m_supervisor.requestLifecycle(LifecycleTarget::closed);
  }
  return *m_closed;
}

Future<SharedValue> CoreApi::invokeCoreMethod(CoreMethod method, Value arguments) {
  return m_rpc.call(method, std::move(arguments));
}

// Drops the answer, null included: running out of time counts as success here, and only a failed
// call fails.
Future<void> CoreApi::perform(CoreMethod method, Value arguments) {
  return m_rpc.call(method, std::move(arguments)).then(this, [](const SharedValue&) {});
}

// For calls where a neutral value would mislead. A null answer to startListener fails with
// kErrTimeout and "Core method startListener timed out"; one to getConfig has its own error code,
// kErrEmptyResult. Other answers pass unchanged.
Future<SharedValue> CoreApi::requireAnswer(CoreMethod method, Value arguments) {
  return m_rpc.call(method, std::move(arguments))
      .then(this, [method](const SharedValue& answer) -> Result<SharedValue> {
        if (!answer->IsNull()) return answer;
        if (method == CoreMethod::getConfig)
          return Fail(coreMethodError(kErrEmptyResult, "Core returned an empty config result"));
        return Fail(Error(kErrTimeout, fmt::format("Core method {} timed out", enumName(method))));
      });
}

Error portNotOpened(std::string_view coreWords) {
  return Error(kErrPortNotOpened,
               fmt::format("{}\n\n{}", AppStrings::localPortUnavailable(), coreWords));
}

Future<bool> CoreApi::getIsInit() {
  return m_rpc.call(CoreMethod::getIsInit).then(this, &decodeOrNeutral<bool>);
}

Future<bool> CoreApi::initCore(const InitParams& params) {
  return m_rpc.call(CoreMethod::initDrovak, Encode(params)).then(this, &decodeOrNeutral<bool>);
}

Future<void> CoreApi::startCoreListener() {
  return requireAnswer(CoreMethod::startListener, {})
      .then(this, [](const SharedValue& answer) -> Status {
        // A text is the core's complaint about the port; any other answer that isn't null, such as
        // true, means success.
        if (answer->IsString()) return Fail(portNotOpened(answer->AsString()));
        return {};
      });
}
Future<void> CoreApi::stopCoreListener() { return perform(CoreMethod::stopListener); }
Future<void> CoreApi::startLog() { return perform(CoreMethod::startLog); }
Future<void> CoreApi::stopLog() { return perform(CoreMethod::stopLog); }
Future<void> CoreApi::crash() { return perform(CoreMethod::crash); }

// A complaint is a successful result with text in it, so callers must check both the failure and
// the text. Null would decode to the empty text and read as consent, hence requireAnswer().
Future<QString> CoreApi::setupCoreConfig(const SetupParams& params) {
  return requireAnswer(CoreMethod::setupConfig, Encode(params))
      .then(this, &decodeOrNeutral<QString>);
}

Future<QString> CoreApi::validateConfig(const QString& path) {
  return requireAnswer(CoreMethod::validateConfig, toValue(path))
      .then(this, &decodeOrNeutral<QString>);
}

Future<QString> CoreApi::updateCoreConfig(const UpdateParams& params) {
  // Unlike in setupCoreConfig(), an unanswered call gives the empty text here, the same as an
  // update without complaint.
  return m_rpc.call(CoreMethod::updateConfig, Encode(params)).then(this, &decodeOrNeutral<QString>);
}

Future<QString> CoreApi::changeCoreProxy(const QString& groupName, const QString& proxyName) {
  return m_rpc.call(CoreMethod::changeProxy, Encode(ChangeProxyParams{groupName, proxyName}))
      .then(this, &decodeOrNeutral<QString>);
}

Future<QString> CoreApi::clearProfileEffect(qint64 profileId) {
  return m_rpc.call(CoreMethod::clearEffect, profileId).then(this, &decodeOrNeutral<QString>);
}

Future<QString> CoreApi::updateGeoData(GeoResource resource) {
  return m_rpc.call(CoreMethod::updateGeoData, toValue(enumName(resource)))
      .then(this, &decodeOrNeutral<QString>);
}

Future<SharedValue> CoreApi::getConfig(const QString& path) {
  return requireAnswer(CoreMethod::getConfig, toValue(path));
}

Future<SharedValue> CoreApi::getCoreProxies() { return m_rpc.call(CoreMethod::getProxies); }

Future<Delay> CoreApi::testProxyDelay(const QString& testUrl, const QString& proxyName) {
  const ValueMap params{{"proxy-name", toValue(proxyName)},
                        {"timeout", kDelayTestMilliseconds},
                        {"test-url", toValue(testUrl)}};
  return m_rpc.call(CoreMethod::asyncTestDelay, params, kDelayCallLimit)
      .then(this, [=](const SharedValue& answer) {
        return answer->IsNull() ? Delay{proxyName, testUrl, kDelayFailed}
                                : DecodeAs<Delay>(*answer);
      });
}

Future<QList<ExternalProvider>> CoreApi::fetchExternalProviders() {
  return m_rpc.call(CoreMethod::getExternalProviders)
      .then(this, &decodeOrNeutral<QList<ExternalProvider>>);
}

Future<std::optional<ExternalProvider>> CoreApi::getCoreExternalProvider(const QString& name) {
  return m_rpc.call(CoreMethod::getExternalProvider, toValue(name))
      .then(this, &decodeOrNeutral<std::optional<ExternalProvider>>);
}

Future<Traffic> CoreApi::getCoreTotalTraffic(bool onlyProxy) {
  return requireAnswer(CoreMethod::getTotalTraffic, onlyProxy)
      .then(this, &decodeOrNeutral<Traffic>);
}

Future<void> CoreApi::resetCoreTraffic() { return perform(CoreMethod::resetTraffic); }

Future<SharedConnections> CoreApi::getCoreConnections(IfUnanswered ifUnanswered) {
  // Under `fail`, only a null answer is refused; one that has no list in it still gives an empty
  // list below.
  const Future<SharedValue> answered = ifUnanswered == IfUnanswered::fail
                                           ? requireAnswer(CoreMethod::getConnections, {})
                                           : m_rpc.call(CoreMethod::getConnections);
  return answered.then(this, [](const SharedValue& answer) {
    // The lambda holds a share of the answer, which keeps `listed` valid while the worker decodes
    // it.
    return runInWorker([answer]() -> Result<SharedConnections> {
      const Value& listed = (*answer)["connections"];
      QList<TrackerInfo> open =
          listed.IsList() ? TRY(DecodeAs<QList<TrackerInfo>>(listed)) : QList<TrackerInfo>();
      // The core's own order changes as its table grows.
      std::ranges::sort(open, [](const TrackerInfo& a, const TrackerInfo& b) {
        // Equal starts are ordered by id, so that rows don't swap places between polls: (c, 10),
        // (b, 12), (a, 12) become a, b, c.
        return a.start != b.start ? a.start > b.start : a.id < b.id;
      });
      // The last holder may let go on the UI thread; the wrapper has the list freed on a worker
      // even then.
      return SharedConnections(releasedInWorker(std::move(open)));
    });
  });
}

Future<void> CoreApi::closeCoreConnection(const QString& id) {
  return perform(CoreMethod::closeConnection, toValue(id));
}
Future<void> CoreApi::closeCoreConnections() { return perform(CoreMethod::closeConnections); }
Future<void> CoreApi::resetCoreConnections() { return perform(CoreMethod::resetConnections); }

}  // namespace kestrune::app
