// The configuration files and the modules as the app works with them. Each change is stored, shown
// in the two lists below, and applied to the core if it bears on it. UI thread only; the files are
// read and written on a worker, in the order asked for.
#pragma once

#include "app/config_compile/config_file_store.h"
#include "app/config_compile/modules_store.h"
#include "app/models/app_state.h"
#include "app/profiles/profile_services.h"
#include "app/profiles/remote_updates.h"
#include "app/state/worker.h"

namespace kestrune::app {

class ConfigActions : public QObject {
 public:
  ConfigActions(AppState& state, const AppPaths& paths, Notices& notices,
                ProfileServices& services);

  // Empty until reload() or a change has ended.
  const Readable<ConfigFileIndex>& files() const { return m_index; }
  const Readable<QList<ConfigModule>>& modules() const { return m_modules; }
  Future<void> reload();

  Future<QString> readConfigText(const QString& id);
  Future<void> saveConfigContent(const QString& id, const QString& text);
  Future<void> useConfig(const QString& id);
  Future<void> renameConfig(const QString& id, const QString& name);
  Future<void> deleteConfig(const QString& id);
  Future<void> importConfig(const QString& content, const QString& name, const QString& url = {});
  Future<void> importConfigFromUrl(QString url);
  Future<void> updateConfig(ConfigFileEntry entry);
  Future<RemoteUpdateResult> updateRemoteConfigs();

  // `change` runs on the worker.
  Future<void> changeModules(std::function<void(QList<ConfigModule>&)> change);
  // Does nothing if the module is gone.
  Future<void> changeModule(const QString& id, std::function<void(ConfigModule&)> change);
  // A module that came from this URL before is renewed.
  Future<void> installModule(QString url);
  Future<void> updateModule(ConfigModule module);
  Future<RemoteUpdateResult> updateRemoteModules();

  // Updates what the settings want updated in the background, if it is due.
  Future<void> autoUpdateConfigsAndModules();

  // Fails on an empty answer, which must not take the place of a text that works.
  Future<QString> downloadText(const QString& url);

 private:
  Future<void> changeFiles(std::function<Result<ConfigFileIndex>(const ConfigFileStore&)> change);
  void apply();

  AppState& m_state;
  Notices& m_notices;
  ProfileServices& m_services;
  ConfigFileStore m_fileStore;
  ModulesStore m_moduleStore;
  Observable<ConfigFileIndex> m_index;
  Observable<QList<ConfigModule>> m_modules;
  SerialWorker m_worker;
};

}  // namespace kestrune::app
