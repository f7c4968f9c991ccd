// The one way to the core: its process, its methods and its events. Nothing starts until a core is
// requested. A call fails when the core refuses it or the link is lost; unless said otherwise, one
// that gets no answer in time gives a neutral value. UI thread only.
#pragma once

#include "app/core_link/core_event_bus.h"
#include "app/core_link/core_rpc_client.h"
#include "app/core_link/core_supervisor.h"

namespace kestrune::app {

// A local proxy port that the core could not open, as another program holds it.
inline constexpr ErrorCode kErrPortNotOpened{"port_not_opened"};
// Such a failure: what the user can do about it, in the user's language, then the core's words.
Error portNotOpened(std::string_view coreWords);

class CoreApi : public QObject {
 public:
  // `callLimit` is how long a call waits for its answer, unless said otherwise.
  explicit CoreApi(std::unique_ptr<CoreLauncher> launcher,
                   std::chrono::milliseconds callLimit = CoreRpcClient::kDefaultLimit);

  CoreEventBus& events() { return m_events; }
  const CoreProcessSupervisor& supervisor() const { return m_supervisor; }

  Future<void> requestCoreRunning();
  Future<void> requestCoreRestart();
  // Stops the core for good. Later calls join the first.
  Future<void> closeCoreService();

  Future<SharedValue> invokeCoreMethod(CoreMethod method, Value arguments = {});

  Future<bool> getIsInit();
  Future<bool> initCore(const InitParams& params);
  // Fails with kErrPortNotOpened and the core's words for a local proxy port that did not open. No
  // answer is a failure: nothing may be listening.
  Future<void> startCoreListener();
  Future<void> stopCoreListener();
  Future<void> startLog();
  Future<void> stopLog();
  // For developers: makes the core end at once.
  Future<void> crash();

  // These give the core's complaint, or the empty text. For the first two, no answer is a failure.
  // Those of the first and third tell also of a local proxy port that did not open.
  Future<QString> setupCoreConfig(const SetupParams& params);
  Future<QString> validateConfig(const QString& path);
  Future<QString> updateCoreConfig(const UpdateParams& params);
  Future<QString> changeCoreProxy(const QString& groupName, const QString& proxyName);
  Future<QString> clearProfileEffect(qint64 profileId);
  Future<QString> updateGeoData(GeoResource resource);

  // A configuration file as the core reads it, with its defaults. No answer is a failure.
  Future<SharedValue> getConfig(const QString& path);
  // For computeGroups().
  Future<SharedValue> getCoreProxies();
  Future<Delay> testProxyDelay(const QString& testUrl, const QString& proxyName);
  Future<QList<ExternalProvider>> fetchExternalProviders();
  Future<std::optional<ExternalProvider>> getCoreExternalProvider(const QString& name);

  // No answer fails with kErrTimeout: zeros would read as a reset.
  Future<Traffic> getCoreTotalTraffic(bool onlyProxy);
  Future<void> resetCoreTraffic();
  // Newest first. Tens of thousands of them take frames to sort and to free: both happen on a
  // worker. A call that the core never answers gives no connections, as a page shows them; one
  // that takes the list for all that is open has it fail instead.
  enum class IfUnanswered { empty, fail };
  Future<SharedConnections> getCoreConnections(IfUnanswered ifUnanswered = IfUnanswered::empty);
  Future<void> closeCoreConnection(const QString& id);
  Future<void> closeCoreConnections();
  // Only the resolvers' own connections.
  Future<void> resetCoreConnections();

 private:
  Future<void> perform(CoreMethod method, Value arguments = {});
  Future<SharedValue> requireAnswer(CoreMethod method, Value arguments);

  IpcTransport m_transport;
  CoreEventBus m_events;
  CoreRpcClient m_rpc;
  CoreProcessSupervisor m_supervisor;
  std::optional<Future<void>> m_closed;
};

}  // namespace kestrune::app
