// The running core's groups: keeping AppState's groups, providers and delays fresh, and carrying
// the user's choices to the core. UI thread only.
#pragma once

#include "app/core_link/setup_actions.h"

namespace kestrune::app {

class ProxiesActions : public QObject {
 public:
  ProxiesActions(AppState& state, CoreApi& core, ProfileList& profiles, SetupActions& setup);

  // Never fails: a failure is logged and empties the groups.
  Future<void> updateGroups();
  void updateGroupsDebounced();
  Future<void> refreshGroupsAndProviders();

  // What a tap on a server does: the choice is kept in the current profile, and reaches the core
  // shortly after.
  void selectProxy(const QString& groupName, const QString& proxyName);
  // The same for a tap on the groups on show, which during a switch of profile are still the last
  // profile's until the new ones load: such a tap is dropped, as it would overwrite the new
  // profile's own choice.
  void selectShownProxy(const QString& groupName, const QString& proxyName);
  // Only the first half of that.
  void recordSelection(const QString& groupName, const QString& proxyName);
  // Only the second half.
  void changeProxyDebounced(const QString& groupName, const QString& proxyName);
  void cancelPendingChanges();
  // At once. A choice in GLOBAL is also made in the groups that follow it.
  Future<void> changeProxySelection(QString groupName, QString proxyName);

  // These never fail: the outcome, kDelayFailed too, goes into the state's delays, unless the
  // server has been tested again meanwhile. A group stands for the server that it leads to. Without
  // a URL, the one in force for the proxy is used.
  Future<void> testDelay(const QString& name, const std::optional<QString>& testUrl = {});
  // Fifty at a time; the groups are sorted again afterwards.
  Future<void> testDelaysInBatches(QStringList names, std::optional<QString> testUrl = {});
  Future<void> testAllProxyDelays();

 private:
  Future<QList<Group>> loadGroups();
  Future<void> useFirstServerByDefault();
  void handleProviderLoaded(const QString& name);
  void updateGroupsOnceQuiet(const QString& key);

  AppState& m_state;
  CoreApi& m_core;
  ProfileList& m_profiles;
  SetupActions& m_setup;
  Debouncer m_debouncer;
  QSet<QString> m_changedGroups;
  int m_refreshesStarted = 0;
  int m_refreshShown = 0;
};

}  // namespace kestrune::app
