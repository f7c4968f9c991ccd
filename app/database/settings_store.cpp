#include "app/database/settings_store.h"

#include <QCryptographicHash>
#include <algorithm>

#include "app/database/old_layout.h"
#include "app/models/app_log.h"
#include "app/models/ids.h"
#include "app/state/coroutine.h"
#include "base/json.h"
#include "platform/files.h"
#include "platform/secrets.h"

namespace kestrune::app {
namespace {

constexpr char kConfigKey[] = "config";
constexpr char kVersionKey[] = "version";
constexpr char kOldCoreConfigKey[] = "drovak_config";
constexpr char kMigrationIdsKey[] = "migration_ids";
constexpr char kDeviceIdKey[] = "device_hwid";

std::vector<Value*> credentialsIn(Value& map) {
  std::vector<Value*> found;
  const auto note = [&](Value* section, std::string_view key) {
    Value* credential = section != nullptr ? section->Find(key) : nullptr;
    if (credential != nullptr && credential->IsString()) found.push_back(credential);
  };
  for (Value* general : {map.Find("appSettingProps"), map.Find("appSetting")}) {
    if (general == nullptr) continue;
    for (const char* key :
         {"tailscaleAuthKey", "geoMaxmindLicenseKey", "proxySharePassword", "controllerSecret"})
      note(general, key);
    note(general->Find("frontProxy"), "password");
  }
  return found;
}

// Whether everything in `stored` that this build knows came through reading as `read`.
bool survived(const Value& stored, const Value& read) {
  if (stored.IsNull()) return true;
  if (stored.IsNumber()) return read.IsNumber() && stored.AsDouble() == read.AsDouble();
  if (stored.IsList()) {
    // Sets come back in another order, so only records are compared one by one.
    return read.IsList() &&
           std::ranges::equal(stored.AsList(), read.AsList(), [](const Value& a, const Value& b) {
             return !a.IsMap() ? a.kind() == b.kind() : survived(a, b);
           });
  }
  if (!stored.IsMap()) return stored == read;
  return read.IsMap() && std::ranges::all_of(stored.AsMap(), [&](const ValueMap::Entry& entry) {
           return !read.Contains(entry.first) || survived(entry.second, read[entry.first]);
         });
}

}  // namespace

SettingsStore::SettingsStore(const AppPaths& paths, Preferences& preferences, AppDatabase& database)
    : m_paths(paths), m_preferences(preferences), m_database(database) {}

Future<Config> SettingsStore::loadConfig() {
  const int64_t version =
      TRY(DecodeAs<std::optional<int64_t>>(m_preferences.get(kVersionKey)), "data version")
          .value_or(0);
  if (version > kDataVersion)
    return Fail("Local data version {} is newer than {}.", version, kDataVersion);

  const Value map = readMap(kConfigKey);
  if (map.IsNull() && !m_preferences.get(kConfigKey).IsNull())
    TRY(keepCopy(map, "they are not a JSON object"));
  if (version == kDataVersion) {
    const Result<Config> config = decode(map);
    if (config) return config;
    // One value that can't be read, as a later release or a hand edit may leave, costs that value
    // alone: refusing the whole would leave the user nothing but to clear every setting.
    if (!hasOldLayout(map)) return decode(map, true);
  }
  return migrate(map, version >= 0);
}

Future<Config> SettingsStore::migrate(Value map, bool mayBeOld) {
  const Value oldPatch = mayBeOld ? readMap(kOldCoreConfigKey) : Value();
  const bool isOld = mayBeOld && hasOldLayout(map);
  if (!oldPatch.IsNull() && (isOld || !map.Contains("patchDrovakConfig")))
    map.Set("patchDrovakConfig", oldPatch);

  MigrationData data;
  data.configMap = map;
  if (isOld) {
    const IdMap ids = DecodeAs<IdMap>(m_preferences.get(kMigrationIdsKey)).value_or(IdMap());
    data = AWAIT(
        runInWorker([map, paths = m_paths, ids] { return migrateOldLayout(map, paths, ids); }));
  }
  // Or every start would fail the same way, and the old settings never be converted.
  const Config config = AWAIT(decode(data.configMap, true));

  const auto saved = [](const Status& status) {
    return status ? status : Fail(Error("Failed to save migrated preferences", status.error()));
  };
  // Should a later step fail, the next start imports under the same ids and so not twice.
  Status status;
  if (isOld) status = AWAIT_RESULT(m_preferences.set(kMigrationIdsKey, Encode(data.ids)));
  AWAIT(saved(status));
  AWAIT(m_database.importAll(data.content));
  status = AWAIT_RESULT(saveConfig(config));
  AWAIT(saved(status));

  if (!oldPatch.IsNull()) m_preferences.remove(kOldCoreConfigKey);
  m_preferences.remove(kMigrationIdsKey);
  AWAIT(m_preferences.set(kVersionKey, kDataVersion));
  co_return config;
}

Future<void> SettingsStore::saveConfig(const Config& config) {
  const Result<std::string> text = protectedText(Encode(config));
  const Future<void> saved = text ? m_preferences.set(kConfigKey, *text) : Fail(text.error());
  return saved.onError(this, [](const Error& error) { logFailure("save settings", error); });
}

QString SettingsStore::ensureDeviceId() {
  if (m_preferences.get(kDeviceIdKey).AsString().empty())
    m_preferences.set(kDeviceIdKey, toValue(randomHexId()));
  return textOf(m_preferences.get(kDeviceIdKey));
}

Result<Config> SettingsStore::decode(const Value& map, bool asFarAsItGoes) const {
  if (map.IsNull()) return Config();
  Value plain = map;
  QString loss;
  for (Value* credential : credentialsIn(plain)) {
    const Result<std::string> secret =
        platform::RevealSecret(toPath(m_paths.support), credential->AsString());
    if (!secret) loss = toQString(secret.error());
    *credential = secret.value_or("");
  }
  // A value that does not decode leaves its field as it was, at its default.
  Config config;
  if (const Status read = Decode(plain, config); !read && !asFarAsItGoes) {
    return Fail(
        Error("Local data is damaged. A reset is required to fix this issue.", read.error()));
  } else if (!read) {
    loss = toQString(read.error());
  }
  if (loss.isEmpty() && !survived(plain, Encode(config))) loss = "some values are not valid";
  if (!loss.isEmpty()) TRY(keepCopy(map, loss));
  return config;
}

Result<std::string> SettingsStore::protectedText(Value map) const {
  const std::filesystem::path folder = toPath(m_paths.support);
  for (Value* credential : credentialsIn(map)) {
    // One that is protected already, under whichever key, stays as it is.
    if (platform::RevealSecret(folder, credential->AsString()) != credential->AsString()) continue;
    *credential = TRY(platform::ProtectSecret(folder, credential->AsString()));
  }
  return ToJson(map);
}

Status SettingsStore::keepCopy(const Value& map, const QString& reason) const {
  // Named after the stored text, so that starting again does not pile up copies.
  const std::string stored = m_preferences.get(kConfigKey).ToString();
  const QByteArray digest =
      QCryptographicHash::hash(toQByteArray(stored), QCryptographicHash::Sha256);
  const QString path = m_paths.inSupport("config-" + digest.toHex().left(8) + ".json");
  const std::string text = map.IsNull() ? stored : TRY(protectedText(map));
  TRY(platform::WriteFile(toPath(path), text));
  printLog(qformat("Settings fell back to defaults ({}); a copy is in {}", reason, path),
           LogLevel::warning);
  return {};
}

Value SettingsStore::readMap(std::string_view key) const {
  const Result<Value> map = ParseJson(m_preferences.get(key).AsString());
  return map && map->IsMap() ? *map : Value();
}

}  // namespace kestrune::app
