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

// Where `stored` holds what reading left at the default, as a value that a later release wrote:
// a value read as its field's default, or a list that lost items. A value that reading only put in
// its own form, as 2.9 for a whole number, is not among them.
template <typename Note>
void findUnread(const Value& stored, const Value& read, const Value& fallback,
                std::vector<std::string>& path, const Note& note) {
  // A map with keys that reading doesn't know, read as its default, as a list of entries that an
  // unknown one failed, goes back whole: item by item it would come back as other entries.
  const bool hasUnknownKeys =
      stored.IsMap() && read.IsMap() &&
      std::ranges::any_of(stored.AsMap(), [&](const ValueMap::Entry& entry) {
        return !read.Contains(entry.first);
      });
  if (!path.empty() && hasUnknownKeys && read == fallback && stored != read)
    return note(stored, read);
  if (survived(stored, read)) return;
  if (stored.IsMap() && read.IsMap()) {
    for (const auto& [key, value] : stored.AsMap()) {
      const Value* readValue = read.Find(key);
      if (readValue == nullptr) continue;
      path.push_back(key);
      findUnread(value, *readValue, fallback.IsMap() ? fallback[key] : Value(), path, note);
      path.pop_back();
    }
    return;
  }
  const bool lostItems = stored.IsList() && read.IsList() && stored.size() != read.size();
  if (read == fallback || lostItems) note(stored, read);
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
  Value map = Encode(config);
  std::erase_if(m_unread, [&](const UnreadValue& unread) {
    Value* field = &map;
    for (const std::string& key : unread.path) {
      if (field = field->Find(key); field == nullptr) return true;
    }
    // Once the field has been changed, its new value is the one to keep.
    if (*field != unread.readAs) return true;
    *field = unread.stored;
    return false;
  });
  const Result<std::string> text = protectedText(std::move(map));
  const Future<void> saved = text ? m_preferences.set(kConfigKey, *text) : Fail(text.error());
  return saved.onError(this, [](const Error& error) { logFailure("save settings", error); });
}

void SettingsStore::forgetUnreadValues(std::string_view section) {
  std::erase_if(m_unread, [&](const UnreadValue& unread) {
    return section.empty() || (!unread.path.empty() && unread.path.front() == section);
  });
}

QString SettingsStore::ensureDeviceId() {
  if (m_preferences.get(kDeviceIdKey).AsString().empty())
    m_preferences.set(kDeviceIdKey, toValue(randomHexId()));
  return textOf(m_preferences.get(kDeviceIdKey));
}

Result<Config> SettingsStore::decode(const Value& map, bool asFarAsItGoes) {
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
  const Value read = Encode(config);
  if (loss.isEmpty() && !survived(plain, read)) loss = "some values are not valid";
  if (!loss.isEmpty()) TRY(keepCopy(map, loss));
  // Kept, so that saving another change doesn't put the default in place of a value that this
  // build can't read but a later release wrote.
  std::vector<std::string> path;
  m_unread.clear();
  findUnread(plain, read, Encode(Config()), path, [&](const Value& stored, const Value& readAs) {
    m_unread.push_back({path, stored, readAs});
  });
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
