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

  // A failure is also logged. A value that the load could not read, as one that a later release
  // wrote, is written back as stored for as long as its field holds what it was read as.
  Future<void> saveConfig(const Config& config);

  // From now on the fields under `section` ("" for all of them) are saved as they are, also where
  // they were read as their defaults: for a reset.
  void forgetUnreadValues(std::string_view section = {});

  // This installation's id, made and stored at its first use.
  QString ensureDeviceId();

 private:
  Future<Config> migrate(Value map, bool mayBeOld);
  // Without `asFarAsItGoes` a value that does not decode fails the whole.
  Result<Config> decode(const Value& map, bool asFarAsItGoes = false);
  Result<std::string> protectedText(Value map) const;
  Status keepCopy(const Value& map, const QString& reason) const;
  Value readMap(std::string_view key) const;

  struct UnreadValue {
    std::vector<std::string> path;
    Value stored;
    Value readAs;
  };

  AppPaths m_paths;
  Preferences& m_preferences;
  AppDatabase& m_database;
  std::vector<UnreadValue> m_unread;
};

}  // namespace kestrune::app
