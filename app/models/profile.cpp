/*
 * Gives profiles, rules, groups and scripts their encoded form, and finds profiles that repeat
 * others. The two searches differ in the key by which they compare, a normalised URL or a trimmed
 * label, and share `duplicatesBy` for the rest. They return ids and change nothing, so removing
 * the profiles is up to the caller. `nextCopyLabel` is independent of them and numbers the copies
 * of a label.
 */
#include "app/models/profile.h"

#include <QHash>
#include <QRegularExpression>

#include "base/text.h"
#include "base/url.h"

namespace kestrune::app {
namespace {

// Stores a duration as a whole number of microseconds. `out` is set after the count is read, so a
// failure leaves it as it was.
struct Microseconds {
  static Status Decode(const Value& in, std::chrono::microseconds& out, const Place& at) {
    qint64 count = 0;
    TRY(Codec<qint64>::Decode(in, count, at));
    out = std::chrono::microseconds(count);
    return {};
  }
  static Value Encode(std::chrono::microseconds duration) { return duration.count(); }
};

// Lists what to drop from each set of profiles with the same key, so that one is left. Ids 1, 2
// and 3 with one key give 2 and 3, or 1 and 3 when `keepId` is 2.
QList<qint64> duplicatesBy(QString (*keyOf)(const Profile&), const QList<Profile>& profiles,
                           std::optional<qint64> keepId) {
  QStringList keys;
  QHash<QString, QList<qint64>> sets;
  for (const Profile& profile : profiles) {
    const QString key = keyOf(profile);
    // An empty key means that the profile takes no part; otherwise profiles without one would
    // count as duplicates of each other.
    if (key.isEmpty()) continue;
    // `QHash` has no fixed order, so the list keeps the order in which the keys first appear.
    if (!sets.contains(key)) keys << key;
    sets[key] << profile.id;
  }
  QList<qint64> duplicates;
  for (const QString& key : keys) {
    QList<qint64>& ids = sets[key];
    // The first profile stays unless the set holds `keepId`. A set has at least one id, so
    // `removeFirst` has something to remove, and a single profile leaves nothing to list.
    if (!keepId || !ids.removeOne(*keepId)) ids.removeFirst();
    duplicates << ids;
  }
  return duplicates;
}

}  // namespace

void Profile::Describe(FieldTable<Profile>& field) {
  field("id", &Profile::id, kRequired);
  field("label", &Profile::label);
  field("currentGroupName", &Profile::currentGroupName);
  field("url", &Profile::url);
  field("lastUpdateDate", &Profile::lastUpdateDate);
  field.With<Microseconds>("autoUpdateDuration", &Profile::autoUpdateDuration, kRequired);
  field("subscriptionInfo", &Profile::subscriptionInfo);
  field("autoUpdate", &Profile::autoUpdate);
  field("selectedMap", &Profile::selectedMap);
  field("unfoldSet", &Profile::unfoldSet);
  field("overwriteType", &Profile::overwriteType);
  field("includeKeyword", &Profile::includeKeyword);
  field("excludeKeyword", &Profile::excludeKeyword);
  field("maximum", &Profile::maximum);
  field("userAgent", &Profile::userAgent);
  field("udpRelay", &Profile::udpRelay);
  field("allowInsecure", &Profile::allowInsecure);
  field("tcpFastOpen", &Profile::tcpFastOpen);
  field("scriptId", &Profile::scriptId);
  field("order", &Profile::order);
}

void Rule::Describe(FieldTable<Rule>& field) {
  field("id", &Rule::id);
  field("ruleAction", &Rule::ruleAction);
  field("content", &Rule::content);
  field("ruleTarget", &Rule::ruleTarget);
  field("ruleProvider", &Rule::ruleProvider);
  field("subRule", &Rule::subRule);
  field("noResolve", &Rule::noResolve);
  field("src", &Rule::src);
  field("order", &Rule::order);
}

void ProfileRuleLink::Describe(FieldTable<ProfileRuleLink>& field) {
  field("profileId", &ProfileRuleLink::profileId);
  field("ruleId", &ProfileRuleLink::ruleId);
  field("scene", &ProfileRuleLink::scene);
  field("order", &ProfileRuleLink::order);
}

// The keys do not follow one pattern: `disableUDP` becomes "disable-udp", but `profileId` keeps
// its own spelling.
void ProxyGroup::Describe(FieldTable<ProxyGroup>& field) {
  field("profileId", &ProxyGroup::profileId);
  field("id", &ProxyGroup::id);
  field("name", &ProxyGroup::name);
  field("type", &ProxyGroup::type);
  field("proxies", &ProxyGroup::proxies);
  field("use", &ProxyGroup::use);
  field("interval", &ProxyGroup::interval);
  field("lazy", &ProxyGroup::lazy);
  field("disable-udp", &ProxyGroup::disableUDP);
  field("url", &ProxyGroup::url);
  field("timeout", &ProxyGroup::timeout);
  field("max-failed-times", &ProxyGroup::maxFailedTimes);
  field("filter", &ProxyGroup::filter);
  field("exclude-filter", &ProxyGroup::excludeFilter);
  field("exclude-type", &ProxyGroup::excludeType);
  field("expected-status", &ProxyGroup::expectedStatus);
  field("include-all", &ProxyGroup::includeAll);
  field("include-all-proxies", &ProxyGroup::includeAllProxies);
  field("include-all-providers", &ProxyGroup::includeAllProviders);
  field("hidden", &ProxyGroup::hidden);
  field("icon", &ProxyGroup::icon);
  field("order", &ProxyGroup::order);
}

void Script::Describe(FieldTable<Script>& field) {
  field("id", &Script::id);
  field("label", &Script::label);
  field("lastUpdateTime", &Script::lastUpdateTime);
}

// Joins the parts that are present: profile 5 and rule 7 give "5_7", rule 7 alone "7", and a scene
// adds its name at the end.
QString profileRuleLinkKey(const ProfileRuleLink& link) {
  QStringList parts;
  if (link.profileId) parts << QString::number(*link.profileId);
  parts << QString::number(link.ruleId);
  if (link.scene) parts << enumName(*link.scene);
  return parts.join('_');
}

QString normalizeUrl(const QString& url) {
  Result<Url> parsed = Url::Parse(url.trimmed().toStdString());
  // Text that is no URL with a host is compared as it stands, without outer blanks; an empty URL
  // thus stays empty and `duplicatesBy` skips it.
  if (!parsed || parsed->host.empty()) return url.trimmed();
  // Host names ignore case but paths may not, so lowering the whole URL could join two different
  // profiles.
  parsed->host = ToLower(parsed->host);
  return toQString(parsed->ToString());
}

QList<qint64> duplicateUrlProfileIds(const QList<Profile>& profiles, std::optional<qint64> keepId) {
  return duplicatesBy([](const Profile& p) { return normalizeUrl(p.url); }, profiles, keepId);
}

QList<qint64> duplicateLocalProfileIds(const QList<Profile>& profiles,
                                       std::optional<qint64> keepId) {
  // Profiles with a URL get the empty key and so stay out of this search.
  const auto label = [](const Profile& p) {
    return p.url.isEmpty() ? p.label.trimmed() : QString();
  };
  return duplicatesBy(label, profiles, keepId);
}

QString nextCopyLabel(const QString& label) {
  // Up to 18 digits fit in a `qint64` with room for the 1 added below. `\z` is the very end of the
  // text, where `$` would also match before a final line break.
  static const QRegularExpression counter(R"(\(([0-9]{1,18})\)\z)");
  const QRegularExpressionMatch match = counter.match(label);
  if (!match.hasMatch()) return label + "(1)";
  // The match starts at the bracket, so "Home(9)" is cut to "Home" and becomes "Home(10)".
  return qformat("{}({})", label.left(match.capturedStart()), match.captured(1).toLongLong() + 1);
}

}  // namespace kestrune::app
