// The user's configuration files, in the folder "routing_configs", and the index that names them
// and marks the one in use. A store is only a handle on the folder: copy it freely. The calls
// block; any thread may make them, and each is one indivisible step.
#pragma once

#include <QDateTime>
#include <QList>
#include <optional>

#include "app/models/app_paths.h"
#include "base/result.h"

namespace kestrune::app {

inline constexpr char kDefaultConfigId[] = "default";
inline constexpr char kDefaultConfigName[] = "default.conf";

struct ConfigFileEntry {
  QString id;
  QString name;
  QString url;  // empty for a local file
  QDateTime lastUpdate;
  bool isDefault = false;
  qint64 size = 0;  // in bytes
  bool operator==(const ConfigFileEntry&) const = default;
};

struct ConfigFileIndex {
  QString currentId = kDefaultConfigId;
  QList<ConfigFileEntry> files;

  const ConfigFileEntry* find(const QString& id) const;
  // The latest update of a file that has a URL.
  std::optional<QDateTime> lastConfigUpdateTime() const;
  bool operator==(const ConfigFileIndex&) const = default;
};

class ConfigFileStore {
 public:
  explicit ConfigFileStore(const AppPaths& paths);

  // With the default file present, a current id that exists, and no duplicates.
  Result<ConfigFileIndex> loadConfigIndex() const;
  // Empty for a file that is missing; the default file then reads as the built-in text.
  Result<QString> readConfigText(const QString& id) const;

  // Each of these gives the new index, and fails for an id that no entry has.
  Result<ConfigFileIndex> saveConfigContent(const QString& id, const QString& text) const;
  Result<ConfigFileIndex> useConfig(const QString& id) const;
  // Fails with kErrExist if another local file has the name.
  Result<ConfigFileIndex> renameConfig(const QString& id, const QString& name) const;
  // Neither the default file nor the one in use can be deleted.
  Result<ConfigFileIndex> deleteConfig(const QString& id) const;

  // Adds a file, or replaces the one from the same URL or, without a URL, of the same name.
  Result<ConfigFileIndex> importUploadedConfig(const QString& content, const QString& name,
                                               const QString& url = {}) const;

 private:
  QString configFile(const QString& id) const;
  Result<ConfigFileIndex> readConfigIndex() const;
  Status saveConfigIndex(const ConfigFileIndex& index) const;
  Status writeContent(ConfigFileEntry& entry, const QString& text) const;
  Status repairDefaultFile(ConfigFileIndex& index) const;
  template <typename Change>
  Result<ConfigFileIndex> changeEntry(const QString& id, Change change) const;

  QString m_folder;
};

QString defaultConfigText();

}  // namespace kestrune::app
