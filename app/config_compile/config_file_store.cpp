#include "app/config_compile/config_file_store.h"

#include <QFileInfo>
#include <algorithm>
#include <mutex>

#include "app/config_compile/store_file.h"
#include "app/models/profile.h"
#include "app/models/qt_codecs.h"

namespace kestrune::app {
namespace {

// The compile reads on a worker while the pages write.
std::unique_lock<std::recursive_mutex> lockStore() {
  static std::recursive_mutex mutex;
  return std::unique_lock(mutex);
}

ConfigFileEntry configFileEntryFromJson(const Value& json) {
  return {storedText(json["id"]),
          json["name"].IsNull() ? kDefaultConfigName : storedText(json["name"]),
          storedText(json["url"]),
          storedDate(json["lastUpdate"]),
          json["isDefault"].AsBool(),
          storedText(json["size"]).toLongLong()};
}

Value configFileEntryToJson(const ConfigFileEntry& entry) {
  return ValueMap{{"id", toValue(entry.id)},      {"name", toValue(entry.name)},
                  {"url", toValue(entry.url)},    {"lastUpdate", Encode(entry.lastUpdate)},
                  {"isDefault", entry.isDefault}, {"size", entry.size}};
}

// Entries with the same identity are the same file. Empty for one that is like no other.
QString identityOf(const ConfigFileEntry& entry) {
  if (const QString url = normalizeUrl(entry.url); !url.isEmpty()) return "url " + url;
  const QString name = entry.name.trimmed();
  return entry.isDefault || name.isEmpty() ? QString() : "name " + name;
}

ConfigFileEntry* findSameFile(QList<ConfigFileEntry>& entries, const ConfigFileEntry& wanted) {
  const QString identity = identityOf(wanted);
  const auto found = std::ranges::find(entries, identity, identityOf);
  return identity.isEmpty() || found == entries.end() ? nullptr : &*found;
}

// Takes the later of equal entries out of the index, and gives their ids.
QStringList takeDuplicateConfigs(ConfigFileIndex& index) {
  QStringList duplicates;
  QList<ConfigFileEntry> kept;
  for (const ConfigFileEntry& entry : std::as_const(index.files)) {
    const ConfigFileEntry* first = findSameFile(kept, entry);
    if (first == nullptr) {
      kept.append(entry);
    } else if (first->id != entry.id) {
      if (index.currentId == entry.id) index.currentId = first->id;
      duplicates.append(entry.id);
    }
  }
  index.files = kept;
  return duplicates;
}

}  // namespace

QString defaultConfigText() {
  return
#include "app/config_compile/default_conf.inc"
      ;
}

const ConfigFileEntry* ConfigFileIndex::find(const QString& id) const {
  const auto found = std::ranges::find(files, id, &ConfigFileEntry::id);
  return found == files.end() ? nullptr : &*found;
}

std::optional<QDateTime> ConfigFileIndex::lastConfigUpdateTime() const {
  std::optional<QDateTime> latest;
  for (const ConfigFileEntry& entry : files) {
    if (!entry.url.isEmpty()) latest = std::max(latest, std::optional(entry.lastUpdate));
  }
  return latest;
}

ConfigFileStore::ConfigFileStore(const AppPaths& paths)
    : m_folder(paths.inSupport("routing_configs")) {}

QString ConfigFileStore::configFile(const QString& id) const {
  return m_folder + u'/' + id + ".yaml";
}

Result<ConfigFileIndex> ConfigFileStore::readConfigIndex() const {
  const Value json = TRY(readJsonStore(m_folder + "/index.json"));
  ConfigFileIndex index;
  if (!json["currentId"].IsNull()) index.currentId = storedText(json["currentId"]);
  for (const Value& entry : json["files"].AsList()) {
    if (entry.IsMap()) index.files.append(configFileEntryFromJson(entry));
  }
  return index;
}

Status ConfigFileStore::saveConfigIndex(const ConfigFileIndex& index) const {
  ValueList files;
  for (const ConfigFileEntry& entry : index.files) files.push_back(configFileEntryToJson(entry));
  return writeJsonStore(m_folder + "/index.json",
                        ValueMap{{"currentId", toValue(index.currentId)}, {"files", files}});
}

Status ConfigFileStore::writeContent(ConfigFileEntry& entry, const QString& text) const {
  TRY(writeTextFile(configFile(entry.id), text));
  entry.lastUpdate = QDateTime::currentDateTime();
  entry.size = text.toUtf8().size();
  return {};
}

Status ConfigFileStore::repairDefaultFile(ConfigFileIndex& index) const {
  const QFileInfo file(configFile(kDefaultConfigId));
  if (index.find(kDefaultConfigId) == nullptr) {
    // The user's changes outlive a lost index.
    index.files.prepend(
        {kDefaultConfigId, kDefaultConfigName, {}, file.lastModified(), true, file.size()});
  }
  if (file.size() > 0) return {};
  return writeContent(*std::ranges::find(index.files, kDefaultConfigId, &ConfigFileEntry::id),
                      defaultConfigText());
}

Result<ConfigFileIndex> ConfigFileStore::loadConfigIndex() const {
  const auto lock = lockStore();
  const ConfigFileIndex stored = TRY(readConfigIndex());
  ConfigFileIndex index = stored;
  TRY(repairDefaultFile(index));
  if (index.find(index.currentId) == nullptr) index.currentId = kDefaultConfigId;
  const QStringList duplicates = takeDuplicateConfigs(index);
  if (index != stored) TRY(saveConfigIndex(index));
  for (const QString& id : duplicates) TRY(deleteIfExists(configFile(id)));
  return index;
}

Result<QString> ConfigFileStore::readConfigText(const QString& id) const {
  Result<QString> text = readTextFile(configFile(id));
  if (text || !text.error().Is(kErrNotExist)) return text;
  return id == kDefaultConfigId ? defaultConfigText() : QString();
}

template <typename Change>
Result<ConfigFileIndex> ConfigFileStore::changeEntry(const QString& id, Change change) const {
  const auto lock = lockStore();
  ConfigFileIndex index = TRY(loadConfigIndex());
  const auto entry = std::ranges::find(index.files, id, &ConfigFileEntry::id);
  if (entry == index.files.end()) return Fail("configuration {}: {}", id, Error(kErrNotExist));
  TRY(change(index, *entry));
  TRY(saveConfigIndex(index));
  return index;
}

Result<ConfigFileIndex> ConfigFileStore::saveConfigContent(const QString& id,
                                                           const QString& text) const {
  return changeEntry(
      id, [&](ConfigFileIndex&, ConfigFileEntry& entry) { return writeContent(entry, text); });
}

Result<ConfigFileIndex> ConfigFileStore::useConfig(const QString& id) const {
  return changeEntry(id, [&](ConfigFileIndex& index, ConfigFileEntry&) {
    index.currentId = id;
    return Status();
  });
}

Result<ConfigFileIndex> ConfigFileStore::renameConfig(const QString& id,
                                                      const QString& name) const {
  return changeEntry(id, [&](ConfigFileIndex& index, ConfigFileEntry& entry) -> Status {
    ConfigFileEntry renamed = entry;
    renamed.name = name.trimmed();
    // The next load would take one of the two for a duplicate, and delete it.
    const ConfigFileEntry* same = findSameFile(index.files, renamed);
    if (same != nullptr && same->id != id) return Fail(kErrExist);
    entry = renamed;
    return {};
  });
}

Result<ConfigFileIndex> ConfigFileStore::deleteConfig(const QString& id) const {
  Result<ConfigFileIndex> changed =
      changeEntry(id, [&](ConfigFileIndex& index, ConfigFileEntry& entry) -> Status {
        if (entry.isDefault || id == index.currentId) return Fail("the configuration is in use");
        index.files.removeIf([&id](const ConfigFileEntry& other) { return other.id == id; });
        return {};
      });
  if (changed) TRY(deleteIfExists(configFile(id)));
  return changed;
}

Result<ConfigFileIndex> ConfigFileStore::importUploadedConfig(const QString& content,
                                                              const QString& name,
                                                              const QString& url) const {
  const auto lock = lockStore();
  ConfigFileIndex index = TRY(loadConfigIndex());
  qint64 id = QDateTime::currentMSecsSinceEpoch() * 1000;
  while (index.find(QString::number(id)) != nullptr) ++id;
  const ConfigFileEntry fresh{QString::number(id), name, url, {}};
  ConfigFileEntry* entry = findSameFile(index.files, fresh);
  if (entry == nullptr) entry = &index.files.emplace_back(fresh);
  entry->url = url;
  TRY(writeContent(*entry, content));
  TRY(saveConfigIndex(index));
  return index;
}

}  // namespace kestrune::app
