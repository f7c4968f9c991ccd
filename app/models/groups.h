// The running core's proxy groups as the app shows them, and what a selection finally leads to.
#pragma once

#include <QHash>

#include "app/models/core_records.h"

namespace kestrune::app {

inline constexpr char kGlobalGroup[] = "GLOBAL";

// By test URL and then by proxy name; see Delay::value. No entry means never tested.
using DelayMap = QHash<QString, QHash<QString, int>>;

// A member of a group: a server, or another group.
struct Proxy {
  QString name;
  QString type;
  std::optional<QString> now;

  bool operator==(const Proxy&) const = default;
  static void Describe(FieldTable<Proxy>& field);
};

struct Group {
  GroupType type = GroupType::Selector;
  QList<Proxy> all;
  std::optional<QString> now;
  std::optional<bool> hidden;
  std::optional<QString> testUrl;
  QString icon;
  QString name;

  bool operator==(const Group&) const = default;
  static void Describe(FieldTable<Group>& field);
};

struct SelectedProxyState {
  QString proxyName;
  bool group = false;              // false only for an empty name
  std::optional<QString> testUrl;  // of the last group followed

  bool operator==(const SelectedProxyState&) const = default;
};

// How to order each group's members.
struct GroupOrder {
  ProxiesSortType sortType = ProxiesSortType::none;
  DelayMap delayMap;
  SelectedMap selectedMap;
  QString defaultTestUrl;
};

// The groups in an answer to getProxies. For a worker: thousands of members take a while.
Result<QList<Group>> computeGroups(const Value& proxiesData, const GroupOrder& order);

// By delay: the measured, fastest first, then the untested, then the failed.
QList<Group> sortGroupProxies(const QList<Group>& groups, const GroupOrder& order);

const Group* findGroup(const QList<Group>& groups, const QString& name);

// The servers among GLOBAL's members, or without that group among everyone's: each once, in order.
QList<Proxy> collectNodeNames(const QList<Group>& groups);

// The member that a group uses: its own choice if it picks by health, else the user's, if that is
// still a member.
QString effectiveProxyName(const Group& group, const QString& selected);

// Follows `name` through any nested groups.
SelectedProxyState resolveRealProxy(const QString& name, const QList<Group>& groups,
                                    const SelectedMap& selections);

// The groups that follow a choice of `node` in GLOBAL, whether or not they exist.
QStringList proxyGroupNamesFor(const QList<Group>& groups, const QString& node);

std::optional<int> findDelay(const DelayMap& delays, const QString& testUrl, const QString& name);

// Trimmed.
QString firstNonBlank(const std::optional<QString>& preferred, const QString& fallback);

}  // namespace kestrune::app
