#include "app/models/groups.h"

#include <algorithm>
#include <climits>
#include <unordered_map>

namespace kestrune::app {
namespace {

struct ReportedGroupType : Codec<GroupType> {
  static Status Decode(const Value& in, GroupType& out, const Place&) {
    out = TRY(parseGroupType(textOf(in)));
    return {};
  }
};

bool isGroup(const Value& entry) {
  return internal::namesOf<GroupType>().contains(textOf(entry["type"]));
}

QList<Proxy> sortedByDelay(const Group& group, const QList<Group>& groups,
                           const GroupOrder& order) {
  const QString groupUrl = firstNonBlank(group.testUrl, order.defaultTestUrl);
  std::vector<std::pair<int, qsizetype>> ranks;
  for (qsizetype i = 0; i < group.all.size(); ++i) {
    const SelectedProxyState real = resolveRealProxy(group.all[i].name, groups, order.selectedMap);
    const QString url = firstNonBlank(real.testUrl, groupUrl);
    const int delay = findDelay(order.delayMap, url, real.proxyName).value_or(0);
    ranks.emplace_back(delay > 0 ? delay : delay == 0 ? INT_MAX - 1 : INT_MAX, i);
  }
  std::ranges::sort(ranks);
  QList<Proxy> sorted;
  for (const auto& [rank, index] : ranks) sorted << group.all[index];
  return sorted;
}

}  // namespace

void Proxy::Describe(FieldTable<Proxy>& field) {
  field("name", &Proxy::name, kRequired);
  field("type", &Proxy::type, kRequired);
  field("now", &Proxy::now);
}

void Group::Describe(FieldTable<Group>& field) {
  field.With<ReportedGroupType>("type", &Group::type, kRequired);
  field("all", &Group::all);
  field("now", &Group::now);
  field("hidden", &Group::hidden);
  field("testUrl", &Group::testUrl);
  field("icon", &Group::icon);
  field("name", &Group::name, kRequired);
}

Result<QList<Group>> computeGroups(const Value& proxiesData, const GroupOrder& order) {
  const Value& proxies = proxiesData["proxies"];
  std::unordered_map<const Value*, Proxy> members;  // most servers are in several groups
  QList<Group> groups;
  for (const Value& name : proxiesData["all"].AsList()) {
    Value entry = proxies[name.AsString()];
    if (!isGroup(entry)) continue;
    const Value memberNames = std::exchange(entry.Slot("all"), Value());
    Group group = TRY(DecodeAs<Group>(entry));
    for (const Value& memberName : memberNames.AsList()) {
      const Value* member = proxies.Find(memberName.AsString());
      if (member == nullptr) continue;
      const auto [known, isNew] = members.try_emplace(member);
      if (isNew) known->second = TRY(DecodeAs<Proxy>(*member));
      group.all << known->second;
    }
    groups << group;
  }
  return sortGroupProxies(groups, order);
}

QList<Group> sortGroupProxies(const QList<Group>& groups, const GroupOrder& order) {
  QList<Group> sorted = groups;
  for (Group& group : sorted) {
    if (order.sortType == ProxiesSortType::name) {
      std::stable_sort(group.all.begin(), group.all.end(),
                       [](const Proxy& a, const Proxy& b) { return a.name < b.name; });
    } else if (order.sortType == ProxiesSortType::delay) {
      group.all = sortedByDelay(group, groups, order);
    }
  }
  return sorted;
}

const Group* findGroup(const QList<Group>& groups, const QString& name) {
  for (const Group& group : groups) {
    if (group.name == name) return &group;
  }
  return nullptr;
}

QList<Proxy> collectNodeNames(const QList<Group>& groups) {
  QSet<QString> skipped = {"PASS",           "COMPATIBLE",  "PROXY",          "DIRECT",
                           "TAILSCALE",      "REJECT",      "REJECT-DICT",    "REJECT-ARRAY",
                           "REJECT-200",     "REJECT-IMG",  "REJECT-TINYGIF", "REJECT-DROP",
                           "REJECT-NO-DROP", "REJECT-VIDEO"};
  for (const Group& group : groups) skipped.insert(group.name);
  const Group* global = findGroup(groups, kGlobalGroup);
  QList<Proxy> nodes;
  for (const Group& group : global != nullptr ? QList{*global} : groups) {
    for (const Proxy& member : group.all) {
      if (!skipped.contains(member.name)) nodes.append(member);
      skipped.insert(member.name);
    }
  }
  return nodes;
}

QString effectiveProxyName(const Group& group, const QString& selected) {
  const QString now = group.now.value_or(QString());
  // A choice that an update of the profile or of a provider took away is not the group's.
  const QString chosen = std::ranges::count(group.all, selected, &Proxy::name) > 0 ? selected : "";
  if (group.type == GroupType::URLTest || group.type == GroupType::Fallback) {
    return now.isEmpty() ? chosen : now;
  }
  return chosen.isEmpty() ? now : chosen;
}

SelectedProxyState resolveRealProxy(const QString& name, const QList<Group>& groups,
                                    const SelectedMap& selections) {
  SelectedProxyState state{.proxyName = name, .group = !name.isEmpty()};
  QStringList seen;  // stale selections can form a loop
  while (const Group* group = findGroup(groups, state.proxyName)) {
    seen << group->name;
    const QString next = effectiveProxyName(*group, selections.value(group->name));
    if (next.isEmpty() || seen.contains(next)) break;
    state.proxyName = next;
    state.testUrl = group->testUrl;
  }
  return state;
}

QStringList proxyGroupNamesFor(const QList<Group>& groups, const QString& node) {
  QStringList names = {"Proxy", "PROXY"};
  for (const Group& group : groups) {
    if (group.type != GroupType::Selector || group.name.toUpper() != "PROXY") continue;
    const bool hasNode = std::ranges::count(group.all, node, &Proxy::name) > 0;
    if (hasNode && !names.contains(group.name)) names << group.name;
  }
  return names;
}

std::optional<int> findDelay(const DelayMap& delays, const QString& testUrl, const QString& name) {
  const auto ofUrl = delays.find(testUrl);
  if (ofUrl == delays.end() || !ofUrl->contains(name)) return std::nullopt;
  return ofUrl->value(name);
}

QString firstNonBlank(const std::optional<QString>& preferred, const QString& fallback) {
  const QString text = preferred ? preferred->trimmed() : QString();
  return text.isEmpty() ? fallback.trimmed() : text;
}

}  // namespace kestrune::app
