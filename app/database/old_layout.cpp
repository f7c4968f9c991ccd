/*
 * Turns a settings map of the old layout into a settings map with new keys plus separate profiles,
 * rules, links and scripts, and gives each text id a number. migrateOldLayout() runs one
 * Converter, whose m_ids and m_content fill up as scripts, rules and then profiles are converted.
 * Later steps look up ids that earlier ones stored, so the order matters. Files are written along
 * the way, and a failure leaves them behind; passing in the ids of that attempt makes the next one
 * write to the same names.
 */
#include "app/database/old_layout.h"

#include <QRegularExpression>

#include "app/models/app_log.h"
#include "app/models/ids.h"
#include "app/models/rule_text.h"
#include "platform/files.h"

namespace kestrune::app {
namespace {

// A key that is absent gives nothing; one of the wrong type fails.
template <typename T>
Result<std::optional<T>> read(const Value& object, std::string_view key) {
  if (!object.IsMap()) return Fail("expected an object with '{}'", key);
  return TRY(DecodeAs<std::optional<T>>(object[key]), key);
}

Result<ValueList> readList(const Value& object, std::string_view key) {
  return TRY(read<ValueList>(object, key)).value_or(ValueList());
}

// The old id becomes part of a path, so separators, colons and control characters are refused.
// `../x` and an empty id do not match; `a.b` does.
bool isPlainFileName(const QString& name) {
  static const QRegularExpression plain(R"(\A[^/\\:\x00-\x1f]+\z)");
  return plain.match(name).hasMatch();
}

// Adds the new keys and leaves the old ones in place. Access control at the top level, with its
// separate switch merged in as `enable`, wins over the one inside `vpnProps`.
Status renameSettings(Value& map) {
  std::optional<ValueMap> access = TRY(read<ValueMap>(map, "accessControl"));
  if (access) access->Set("enable", map["isAccessControl"]);
  if (std::optional<ValueMap> vpn = TRY(read<ValueMap>(map, "vpnProps"))) {
    vpn->Set("accessControlProps", access ? Value(*access) : (*vpn)["accessControl"]);
    map.Set("vpnProps", *vpn);
  }
  ValueMap general = TRY(read<ValueMap>(map, "appSetting")).value_or(ValueMap());
  general.Set("restoreStrategy", general["recoveryStrategy"]);
  map.Set("appSettingProps", general);
  map.Set("proxiesStyleProps", map["proxiesStyle"]);
  return {};
}

class Converter {
 public:
  Converter(const AppPaths& paths, IdMap earlierIds)
      : m_paths(paths), m_earlierIds(std::move(earlierIds)) {}

  Result<MigrationData> convert(Value map) {
    TRY(renameSettings(map));
    ValueList scripts = TRY(readList(map, "scripts"));
    // The nested list counts only if the one at the top level is absent or empty.
    if (const auto props = TRY(read<ValueMap>(map, "scriptProps")); props && scripts.empty()) {
      scripts = TRY(readList(*props, "scripts"));
    }
    const ValueList rules = TRY(readList(map, "rules"));
    const ValueList profiles = TRY(readList(map, "profiles"));
    // Profiles refer to scripts and to disabled rules by old id, and such a reference is kept only
    // if the id is already in m_ids. The current profile is looked up last for the same reason,
    // and becomes null if it was not converted.
    for (const Value& script : scripts) TRY(addScript(script));
    for (const Value& rule : rules) TRY(addRule(rule, {}));
    for (const Value& profile : profiles) TRY(addProfile(profile));
    map.Set("currentProfileId", knownId(textOf(map["currentProfileId"])));
    return MigrationData{std::move(map), m_content, m_ids};
  }

 private:
  Result<qint64> idFor(const QString& old) {
    // An old id keeps one number for the whole run, wherever it turns up. A number from an earlier
    // attempt is used again, so its files are overwritten rather than written a second time under
    // another name; only ids new to both maps take a fresh one.
    if (!m_ids.contains(old)) {
      const qint64 id = m_earlierIds.contains(old) ? m_earlierIds[old] : TRY(nextId());
      m_ids.insert(old, id);
    }
    return m_ids[old];
  }

  Value knownId(const std::optional<QString>& old) const {
    return old && m_ids.contains(*old) ? Value(m_ids[*old]) : Value();
  }

  Status addScript(const Value& old) {
    const auto oldId = TRY(read<QString>(old, "id"));
    const auto content = TRY(read<std::string>(old, "content"));
    const auto label = TRY(read<QString>(old, "label"));
    // An incomplete script is skipped, while a field of the wrong type has already failed the
    // whole conversion.
    if (!oldId || !content || !label) return {};
    const qint64 id = TRY(idFor(*oldId));
    TRY(platform::WriteFile(toPath(m_paths.scriptFilePath(id)), *content));
    m_content.scripts << Script{id, *label, QDateTime::currentDateTimeUtc()};
    return {};
  }

  Status addRule(const Value& old, ProfileRuleLink link) {
    const auto oldId = TRY(read<QString>(old, "id"));
    if (!oldId) return Fail("a stored rule has no id");
    const QString text = TRY(read<QString>(old, "value")).value_or(QString());
    Result<Rule> rule = parseRule(text);
    // Returns before idFor(), so the id stays unknown and a profile that disables this rule gets
    // no link to it. Any other parse error fails the conversion at the TRY below.
    if (!rule && rule.error().Is(kErrUnknownRuleType)) {
      // Taken for a rule of another type, it would match what it never meant.
      printLog(qformat("{}: left out", rule.error()), LogLevel::warning);
      return {};
    }
    link.ruleId = TRY(idFor(*oldId));
    m_content.rules << TRY(std::move(rule));
    m_content.rules.last().id = link.ruleId;
    m_content.links << link;
    return {};
  }

  Status addStandardOverwrite(const Value& standard, qint64 profileId) {
    const ValueList added = TRY(readList(standard, "addedRules"));
    for (const Value& rule : added)
      TRY(addRule(rule, {.profileId = profileId, .scene = RuleScene::added}));
    const QStringList disabled =
        TRY(read<QStringList>(standard, "disabledRuleIds")).value_or(QStringList());
    // Runs after the added rules, so one of those can be disabled too. Ids that were never
    // converted are dropped.
    for (const QString& old : disabled) {
      if (m_ids.contains(old))
        m_content.links << ProfileRuleLink{profileId, m_ids[old], RuleScene::disabled};
    }
    return {};
  }

  Status addProfile(Value profile) {
    const auto oldId = TRY(read<QString>(profile, "id"));
    if (!oldId) return {};
    const qint64 id = TRY(idFor(*oldId));
    // The profile is a copy that is reshaped in place, because DecodeAs below reads the new keys
    // and the numeric id.
    profile.Set("id", id);
    if (const auto overwrite = TRY(read<ValueMap>(profile, "overwrite"))) {
      if (const auto standard = TRY(read<ValueMap>(*overwrite, "standardOverwrite"))) {
        TRY(addStandardOverwrite(*standard, id));
      }
      if (const auto script = TRY(read<ValueMap>(*overwrite, "scriptOverwrite"))) {
        const auto scriptId = TRY(read<QString>(*script, "scriptId"));
        profile.Set("scriptId", knownId(scriptId));
      }
      profile.Set("overwriteType", (*overwrite)["type"]);
    }
    TRY(copyProfileFile(*oldId, id));
    m_content.profiles << TRY(DecodeAs<Profile>(profile));
    return {};
  }

  Status copyProfileFile(const QString& oldId, qint64 id) const {
    // A profile with an unusual id, or without a file, is still converted, just with nothing
    // copied. Any other read error stops the migration, so a profile does not silently lose its
    // content.
    if (!isPlainFileName(oldId)) return {};
    const Result<std::string> content =
        platform::ReadFile(toPath(m_paths.inSupport("profiles/" + oldId + ".yaml")));
    if (!content) return content.error().Is(kErrNotExist) ? Status() : Fail(content.error());
    return platform::WriteFile(toPath(m_paths.profileFilePath(id)), *content);
  }

  // Held by reference, so the paths must outlive the converter.
  const AppPaths& m_paths;
  const IdMap m_earlierIds;
  IdMap m_ids;
  DatabaseContent m_content;
};

}  // namespace

bool hasOldLayout(const Value& configMap) { return !configMap["proxiesStyle"].IsNull(); }

Result<MigrationData> migrateOldLayout(Value configMap, const AppPaths& paths, IdMap ids) {
  return Converter(paths, std::move(ids)).convert(std::move(configMap));
}

}  // namespace kestrune::app
