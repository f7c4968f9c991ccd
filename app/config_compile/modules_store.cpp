/*
 * Reads and writes the module list as JSON, and works out names, dates and ids for modules. Both
 * store calls take one lock shared by the whole process. A change loads the list, edits a copy
 * under that lock and writes it only if it came out different. The functions after the store never
 * touch the file.
 */
#include "app/config_compile/modules_store.h"

#include <QRandomGenerator>
#include <QUrl>
#include <mutex>

#include "app/config_compile/store_file.h"
#include "app/models/date_text.h"
#include "app/models/qt_codecs.h"

namespace kestrune::app {
namespace {

// Recursive, because changeModules() holds the lock while loadModules() takes it again; a plain
// mutex would deadlock there.
std::unique_lock<std::recursive_mutex> lockStore() {
  static std::recursive_mutex mutex;
  return std::unique_lock(mutex);
}

ConfigModule moduleFromJson(const Value& json) {
  return {storedText(json["id"]),      storedText(json["name"]),
          storedText(json["url"]),     json["enabled"].AsBool(true),
          storedText(json["content"]), parseOptionalDate(storedText(json["lastUpdate"]))};
}

Value moduleToJson(const ConfigModule& module) {
  ValueMap json{{"id", toValue(module.id)},
                {"name", toValue(module.name)},
                {"url", toValue(module.url)},
                {"enabled", module.enabled},
                {"content", toValue(module.content)}};
  if (module.lastUpdate) json.Set("lastUpdate", Encode(*module.lastUpdate));
  return json;
}

}  // namespace

ModulesStore::ModulesStore(const AppPaths& paths) : m_path(paths.inSupport("modules.json")) {}

Result<ModuleIndex> ModulesStore::loadModules() const {
  const auto lock = lockStore();
  const Value json = TRY(readJsonStore(m_path));
  ModuleIndex index{json["saveToIcloud"].AsBool(), {}};
  // Earlier versions stored the bare list.
  for (const Value& module : (json.IsList() ? json : json["modules"]).AsList()) {
    // An entry that is not a map is skipped, and so is gone from the file after the next change
    // that writes.
    if (module.IsMap()) index.modules.append(moduleFromJson(module));
  }
  return index;
}

Result<ModuleIndex> ModulesStore::changeModules(
    const std::function<void(ModuleIndex&)>& change) const {
  const auto lock = lockStore();
  const ModuleIndex stored = TRY(loadModules());
  ModuleIndex index = stored;
  change(index);
  // An unchanged index succeeds without a write, even where the file has "saveToIcloud" on. With
  // that flag on, any real change fails below and leaves the file as it was, unless `change` also
  // turns the flag off.
  if (index == stored) return index;
  if (index.saveToIcloud) return Fail("iCloud Drive is unavailable");
  ValueList modules;
  for (const ConfigModule& module : index.modules) modules.push_back(moduleToJson(module));
  TRY(writeJsonStore(m_path, ValueMap{{"saveToIcloud", false}, {"modules", modules}}));
  return index;
}

ModuleHeader parseModuleHeader(const QString& text) {
  ModuleHeader header;
  for (QStringView line : QStringView(text).tokenize(u'\n')) {
    // Trimming also drops the carriage return of a Windows line ending. Both prefixes are seven
    // characters long, and the last of several matching lines wins.
    line = line.trimmed();
    if (line.startsWith(u"#!name=")) header.name = line.sliced(7).trimmed().toString();
    if (line.startsWith(u"#!desc=")) header.description = line.sliced(7).trimmed().toString();
  }
  return header;
}

QString moduleDisplayName(const ConfigModule& module) {
  const QString name = parseModuleHeader(module.content).name;
  return name.isEmpty() ? module.name : name;
}

QString moduleNameFromUrl(const QString& text) {
  const QUrl url(text.trimmed());
  if (!url.isValid()) return "module";
  // Empty parts are skipped, so a path "/a/b.module/" gives "b.module" and not an empty name.
  const QStringList segments = url.path().split(u'/', Qt::SkipEmptyParts);
  if (!segments.isEmpty()) return segments.last();
  return url.host().isEmpty() ? "module" : url.host();
}

std::optional<QDateTime> latestModuleUpdate(const QList<ConfigModule>& modules) {
  std::optional<QDateTime> latest;
  for (const ConfigModule& module : modules) {
    // An empty optional orders before any date, so a module that was never updated cannot displace
    // one that was.
    if (!module.url.isEmpty()) latest = std::max(latest, module.lastUpdate);
  }
  return latest;
}

QString generateUniqueId() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  QString id = QString::number(now / std::chrono::microseconds(1));
  // The letters tell apart ids made within the same microsecond.
  for (int i = 0; i < 8; ++i) id += QChar('a' + QRandomGenerator::global()->bounded(26));
  return id;
}

}  // namespace kestrune::app
