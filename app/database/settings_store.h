// Loads and saves the Config. Credentials are protected on their way to the disk.
#pragma once

#include <QObject>

#include "app/database/app_database.h"
#include "app/database/preferences.h"
#include "app/models/app_paths.h"

namespace kestrune::app {

inline constexpr int kDataVersion = 1;

class SettingsStore : public QObject {
 public:
  SettingsStore(const AppPaths& paths, Preferences& preferences, AppDatabase& database);

  // Converts an older layout first. Settings of a newer version fail, untouched. A value that
  // can't be read falls back to its default alone; where reading falls back to defaults, the
  // stored text is first copied to "config-*.json".
  Future<Config> loadConfig();

  // A failure is also logged.
  Future<void> saveConfig(const Config& config);

  // This installation's id, made and stored at its first use.
  QString ensureDeviceId();

 private:
  Future<Config> migrate(Value map, bool mayBeOld);
  // Without `asFarAsItGoes` a value that does not decode fails the whole.
  Result<Config> decode(const Value& map, bool asFarAsItGoes = false) const;
  Result<std::string> protectedText(Value map) const;
  Status keepCopy(const Value& map, const QString& reason) const;
  Value readMap(std::string_view key) const;

  AppPaths m_paths;
  Preferences& m_preferences;
  AppDatabase& m_database;
};

}  // namespace kestrune::app
