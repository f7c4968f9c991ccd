// What the database keeps: profiles, and the rules, groups and scripts that override them.
#pragma once

#include <chrono>

#include "app/models/core_records.h"

namespace kestrune::app {

// A subscription, or without a URL a local configuration. Its content is a file of its own.
struct Profile {
  qint64 id = 0;
  QString label;
  std::optional<QString> currentGroupName;
  QString url;
  std::optional<QDateTime> lastUpdateDate;
  std::chrono::microseconds autoUpdateDuration = std::chrono::days(1);
  std::optional<SubscriptionInfo> subscriptionInfo;
  bool autoUpdate = true;
  SelectedMap selectedMap;
  QSet<QString> unfoldSet;
  OverwriteType overwriteType = OverwriteType::standard;
  QString includeKeyword;
  QString excludeKeyword;
  int maximum = 0;  // the most servers kept; 0 keeps all
  QString userAgent;
  TriState udpRelay = TriState::defaultValue;
  TriState allowInsecure = TriState::defaultValue;
  TriState tcpFastOpen = TriState::defaultValue;
  std::optional<qint64> scriptId;
  std::optional<int> order;

  bool operator==(const Profile&) const = default;
  static void Describe(FieldTable<Profile>& field);
};

struct Rule {
  qint64 id = 0;
  RuleAction ruleAction = RuleAction::DOMAIN;
  std::optional<QString> content;       // none for RULE_SET and MATCH
  std::optional<QString> ruleTarget;    // none for SUB_RULE
  std::optional<QString> ruleProvider;  // only for RULE_SET
  std::optional<QString> subRule;       // only for SUB_RULE
  bool noResolve = false;
  bool src = false;
  std::optional<QString> order;  // of the link that it was read through

  bool operator==(const Rule&) const = default;
  static void Describe(FieldTable<Rule>& field);
};

// Puts a rule into one profile or, without profile and scene, into the list that all share.
struct ProfileRuleLink {
  std::optional<qint64> profileId;
  qint64 ruleId = 0;
  std::optional<RuleScene> scene;
  std::optional<QString> order;

  bool operator==(const ProfileRuleLink&) const = default;
  static void Describe(FieldTable<ProfileRuleLink>& field);
};

// A group of a profile with custom overwrite, under the keys of the core's group options.
struct ProxyGroup {
  std::optional<qint64> profileId;
  qint64 id = 0;
  QString name;
  GroupType type = GroupType::Selector;
  std::optional<QStringList> proxies;
  std::optional<QStringList> use;
  std::optional<int> interval;
  std::optional<bool> lazy;
  std::optional<bool> disableUDP;
  std::optional<QString> url;
  std::optional<int> timeout;
  std::optional<int> maxFailedTimes;
  std::optional<QString> filter;
  std::optional<QString> excludeFilter;
  std::optional<QString> excludeType;
  std::optional<QString> expectedStatus;
  std::optional<bool> includeAll;
  std::optional<bool> includeAllProxies;
  std::optional<bool> includeAllProviders;
  std::optional<bool> hidden;
  std::optional<QString> icon;
  std::optional<QString> order;

  bool operator==(const ProxyGroup&) const = default;
  static void Describe(FieldTable<ProxyGroup>& field);
};

// A user script's entry. Its text is a file of its own.
struct Script {
  qint64 id = 0;
  QString label;
  QDateTime lastUpdateTime;

  bool operator==(const Script&) const = default;
  static void Describe(FieldTable<Script>& field);
};

// What the compile needs to know about one profile beyond its file.
struct SetupState {
  std::optional<qint64> profileId;
  std::optional<qint64> profileLastUpdateDate;  // milliseconds since the Unix epoch
  OverwriteType overwriteType = OverwriteType::standard;
  QList<Rule> rules;              // with custom overwrite
  QList<ProxyGroup> proxyGroups;  // with custom overwrite
  QList<Rule> addedRules;         // with standard overwrite
  std::optional<Script> script;   // with script overwrite
  bool overrideDns = false;
  Dns dns;

  bool operator==(const SetupState&) const = default;
};

// Such as "12_34_added": a rule has at most one link for each profile and scene.
QString profileRuleLinkKey(const ProfileRuleLink& link);

// Trimmed, with the scheme and host in lower case.
QString normalizeUrl(const QString& url);

// Of each set of subscriptions with one URL, or of local profiles with one label, all but one:
// `keepId` if it is among them, else the first.
QList<qint64> duplicateUrlProfileIds(const QList<Profile>& profiles, std::optional<qint64> keepId);
QList<qint64> duplicateLocalProfileIds(const QList<Profile>& profiles,
                                       std::optional<qint64> keepId);

// "Work" gives "Work(1)", and that gives "Work(2)".
QString nextCopyLabel(const QString& label);

}  // namespace kestrune::app
