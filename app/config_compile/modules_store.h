// Modules: named pieces of configuration that the user switches on and off, kept with their texts
// in "modules.json". A store is only a handle on that file. The calls block; any thread may make
// them, and each is one indivisible step.
#pragma once

#include <QDateTime>
#include <QList>
#include <functional>
#include <optional>

#include "app/models/app_paths.h"
#include "base/result.h"

namespace kestrune::app {

struct ConfigModule {
  QString id;
  QString name;
  QString url;  // empty for one written by hand
  bool enabled = true;
  QString content;
  std::optional<QDateTime> lastUpdate;
  bool operator==(const ConfigModule&) const = default;
};

struct ModuleIndex {
  bool saveToIcloud = false;  // in the file's format, but there is no such drive to save to
  QList<ConfigModule> modules;
  bool operator==(const ModuleIndex&) const = default;
};

class ModulesStore {
 public:
  explicit ModulesStore(const AppPaths& paths);

  Result<ModuleIndex> loadModules() const;
  // Loads, lets `change` alter the index, saves it and gives it.
  Result<ModuleIndex> changeModules(const std::function<void(ModuleIndex&)>& change) const;

 private:
  QString m_path;
};

// From the lines "#!name=" and "#!desc=" of a module's text; empty where there is none.
struct ModuleHeader {
  QString name;
  QString description;
};
ModuleHeader parseModuleHeader(const QString& text);

QString moduleDisplayName(const ConfigModule& module);
// The last segment of the path, else the host, else "module".
QString moduleNameFromUrl(const QString& url);
// Among the modules that have a URL.
std::optional<QDateTime> latestModuleUpdate(const QList<ConfigModule>& modules);

// For new modules and temporary files: the time in microseconds and eight letters.
QString generateUniqueId();

}  // namespace kestrune::app
