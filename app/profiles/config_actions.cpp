#include "app/profiles/config_actions.h"

#include <algorithm>

#include "app/l10n/app_strings.h"
#include "app/state/coroutine.h"
#include "app/state/qt_text.h"

namespace kestrune::app {
namespace {

void takeDownload(ConfigModule& module, const QString& text) {
  module.content = text;
  module.name = moduleDisplayName(module);
  module.lastUpdate = QDateTime::currentDateTime();
}

}  // namespace

ConfigActions::ConfigActions(AppState& state, const AppPaths& paths, Notices& notices,
                             ProfileServices& services)
    : m_state(state),
      m_notices(notices),
      m_services(services),
      m_fileStore(paths),
      m_moduleStore(paths) {}

Future<void> ConfigActions::reload() {
  const ConfigFileIndex index =
      AWAIT(m_worker.run([this] { return m_fileStore.loadConfigIndex(); }));
  m_index.set(index);
  const ModuleIndex stored = AWAIT(m_worker.run([this] { return m_moduleStore.loadModules(); }));
  m_modules.set(stored.modules);
  co_return {};
}

// The set-up does nothing when the compiled text is the same, so no change needs to be judged here.
void ConfigActions::apply() {
  if (m_state.init.peek()) m_services.applyProfileDebounced(true);
}

Future<QString> ConfigActions::downloadText(const QString& url) {
  return m_services.download(url).then(this, [](const QByteArray& body) -> Result<QString> {
    if (body.trimmed().isEmpty()) return Fail("{}", AppStrings::contentNotEmpty());
    return QString::fromUtf8(body);
  });
}

Future<void> ConfigActions::changeFiles(
    std::function<Result<ConfigFileIndex>(const ConfigFileStore&)> change) {
  return m_worker.run([this, change] { return change(m_fileStore); })
      .then(this, [this](const ConfigFileIndex& index) {
        m_index.set(index);
        apply();
      });
}

Future<QString> ConfigActions::readConfigText(const QString& id) {
  return m_worker.run([this, id] { return m_fileStore.readConfigText(id); });
}

Future<void> ConfigActions::saveConfigContent(const QString& id, const QString& text) {
  return changeFiles(
      [=](const ConfigFileStore& store) { return store.saveConfigContent(id, text); });
}

Future<void> ConfigActions::useConfig(const QString& id) {
  return changeFiles([=](const ConfigFileStore& store) { return store.useConfig(id); });
}

Future<void> ConfigActions::renameConfig(const QString& id, const QString& name) {
  return changeFiles([=](const ConfigFileStore& store) -> Result<ConfigFileIndex> {
    Result<ConfigFileIndex> renamed = store.renameConfig(id, name);
    if (renamed || !renamed.error().Is(kErrExist)) return renamed;
    return Fail("{}", AppStrings::existsTip(AppStrings::name()));
  });
}

Future<void> ConfigActions::deleteConfig(const QString& id) {
  return changeFiles([=](const ConfigFileStore& store) { return store.deleteConfig(id); });
}

Future<void> ConfigActions::importConfig(const QString& content, const QString& name,
                                         const QString& url) {
  return changeFiles(
      [=](const ConfigFileStore& store) { return store.importUploadedConfig(content, name, url); });
}

Future<void> ConfigActions::importConfigFromUrl(QString url) {
  const QString text = AWAIT(downloadText(url));
  AWAIT(importConfig(text, moduleNameFromUrl(url), url));
  co_return {};
}

Future<void> ConfigActions::updateConfig(ConfigFileEntry entry) {
  const QString text = AWAIT(downloadText(entry.url));
  AWAIT(saveConfigContent(entry.id, text));
  co_return {};
}

Future<RemoteUpdateResult> ConfigActions::updateRemoteConfigs() {
  AWAIT(reload());
  const QList<ConfigFileEntry> entries = m_index.peek().files;
  RemoteUpdateResult result;
  for (const ConfigFileEntry& entry : entries) {
    if (entry.url.isEmpty()) continue;
    const Status updated = AWAIT_RESULT(updateConfig(entry));
    // One deleted meanwhile was neither updated nor failed to be.
    if (m_index.peek().find(entry.id) != nullptr) result.count(updated);
  }
  co_return result;
}

Future<void> ConfigActions::changeModules(std::function<void(QList<ConfigModule>&)> change) {
  const auto changeIndex = [change](ModuleIndex& index) {
    index.saveToIcloud = false;
    change(index.modules);
  };
  return m_worker.run([this, changeIndex] { return m_moduleStore.changeModules(changeIndex); })
      .then(this, [this](const ModuleIndex& index) {
        m_modules.set(index.modules);
        apply();
      });
}

Future<void> ConfigActions::changeModule(const QString& id,
                                         std::function<void(ConfigModule&)> change) {
  return changeModules([id, change](QList<ConfigModule>& modules) {
    const auto module = std::ranges::find(modules, id, &ConfigModule::id);
    if (module != modules.end()) change(*module);
  });
}

Future<void> ConfigActions::installModule(QString url) {
  const QString text = AWAIT(downloadText(url));
  AWAIT(changeModules([url, text](QList<ConfigModule>& modules) {
    const auto known = std::ranges::find(modules, url, &ConfigModule::url);
    const ConfigModule fresh{generateUniqueId(), moduleNameFromUrl(url), url, true, {}, {}};
    takeDownload(known != modules.end() ? *known : modules.emplace_back(fresh), text);
  }));
  co_return {};
}

Future<void> ConfigActions::updateModule(ConfigModule module) {
  const QString text = AWAIT(downloadText(module.url));
  AWAIT(changeModule(module.id, [text](ConfigModule& current) { takeDownload(current, text); }));
  co_return {};
}

Future<RemoteUpdateResult> ConfigActions::updateRemoteModules() {
  AWAIT(reload());
  const QList<ConfigModule> modules = m_modules.peek();
  RemoteUpdateResult result;
  for (const ConfigModule& module : modules) {
    if (module.url.isEmpty()) continue;
    const Status updated = AWAIT_RESULT(updateModule(module));
    // One deleted before its download was stored was not updated.
    const bool gone =
        std::ranges::find(m_modules.peek(), module.id, &ConfigModule::id) == m_modules.peek().end();
    if (!updated || !gone) result.count(updated);
  }
  co_return result;
}

Future<void> ConfigActions::autoUpdateConfigsAndModules() {
  const AppSettingProps settings = m_state.appSetting.peek();
  AWAIT(reload());
  if (settings.configBackgroundUpdate &&
      isUpdateDue(std::chrono::days(settings.configUpdateIntervalDays),
                  m_index.peek().lastConfigUpdateTime())) {
    const RemoteUpdateResult result = AWAIT(updateRemoteConfigs());
    if (settings.configUpdateRemind) showUpdateResult(m_notices, result);
  }
  if (settings.moduleBackgroundUpdate &&
      isUpdateDue(std::chrono::days(settings.moduleUpdateIntervalDays),
                  latestModuleUpdate(m_modules.peek()))) {
    const RemoteUpdateResult result = AWAIT(updateRemoteModules());
    if (settings.moduleUpdateRemind) showUpdateResult(m_notices, result);
  }
  co_return {};
}

}  // namespace kestrune::app
