// The user's profiles, with their rules, groups and scripts. The file is opened, and created or
// upgraded, by the first call. Calls come from the UI thread and run in order on a worker; each
// write is one transaction. Destroying the object waits for the writes already asked for.
#pragma once

#include <memory>

#include "app/models/app_state.h"
#include "app/state/worker.h"

namespace kestrune::app {

class SqlConnection;

struct DatabaseContent {
  QList<Profile> profiles;
  QList<Script> scripts;
  QList<Rule> rules;
  QList<ProfileRuleLink> links;
  QList<ProxyGroup> proxyGroups;
};

class AppDatabase {
 public:
  explicit AppDatabase(const QString& path);
  ~AppDatabase();

  // By `order`; those without one last.
  Future<QList<Profile>> selectProfiles();
  Future<QList<Script>> selectScripts();

  // What the compile needs for a profile, by its overwrite type and the settings as they are now.
  Future<SetupState> buildSetupState(const AppState& state, std::optional<qint64> profileId);

  // Makes these the only profiles. A deleted profile's links and groups go with it.
  Future<void> replaceProfiles(const QList<Profile>& profiles);

  // Adds or replaces the profiles and replaces everything else. Does nothing without any
  // profile, script, rule or link.
  Future<void> importAll(const DatabaseContent& content);

  // After the calls so far. Later ones fail.
  Future<void> close();

 private:
  struct File;
  template <typename Job>
  auto run(Job job);

  std::unique_ptr<File> m_file;
  SerialWorker m_worker;
};

}  // namespace kestrune::app
