#include "app/pages/home/model/custom_groups.h"

#include <algorithm>

#include "base/regex.h"

namespace kestrune::app {

QStringList filterNodeNamesByRegex(const QString& expression, QStringList names) {
  if (expression.trimmed().isEmpty()) return names;
  const auto regex =
      BacktrackingRegex::Compile(expression.trimmed().toStdString(), {.ignore_case = true});
  names.removeIf([&](const QString& name) { return !regex || !regex->Search(name.toStdString()); });
  return names;
}

QStringList customGroupFixedMembers(const CustomGroupProps& group, const Group* coreGroup) {
  if (!group.regex.isEmpty()) return {};
  QStringList members = group.profiles + group.nodes;
  members.removeAll(QString());
  members.removeDuplicates();
  if (coreGroup != nullptr && !coreGroup->all.isEmpty()) {
    members.removeIf([coreGroup](const QString& name) {
      return std::none_of(coreGroup->all.begin(), coreGroup->all.end(),
                          [&](const Proxy& proxy) { return proxy.name == name; });
    });
  }
  return members;
}

QStringList groupMembers(const CustomGroupProps& group, const Group* coreGroup,
                         const QStringList& serverNames) {
  if (group.regex.isEmpty()) return customGroupFixedMembers(group, coreGroup);
  if (coreGroup == nullptr || coreGroup->all.isEmpty())
    return filterNodeNamesByRegex(group.regex, serverNames);
  QStringList members;
  for (const Proxy& proxy : coreGroup->all) members.append(proxy.name);
  return members;
}

QString resolveSelectedName(const QString& current, const QStringList& members,
                            const QString& preferred) {
  for (const QString& name : {preferred, current}) {
    if (!name.isEmpty() && members.contains(name)) return name;
  }
  return members.value(0);
}

QString selectedMemberOf(const AppState& state, const QString& group, const QStringList& members) {
  const Group* running = findGroup(state.groups.get(), group);
  return resolveSelectedName(running != nullptr ? running->now.value_or("") : "", members,
                             state.selectedMap->value(group));
}

AppSettingProps withCustomGroups(AppSettingProps settings, const QList<CustomGroupProps>& groups) {
  settings.customGroups = groups;
  const auto isChosen = [&](const CustomGroupProps& group) {
    return group.name == settings.simpleModeGroup;
  };
  if (std::none_of(groups.begin(), groups.end(), isChosen)) settings.simpleModeGroup.clear();
  return settings;
}

AppSettingProps withRenamedCustomGroup(AppSettingProps settings, const QString& from,
                                       const QString& to) {
  if (from == to) return settings;
  if (settings.simpleModeGroup == from) settings.simpleModeGroup = to;
  for (SceneProps& scene : settings.scenes) {
    if (scene.nodeType == SceneNodeType::group && scene.node == from) scene.node = to;
  }
  for (PolicyGroupProps& group : settings.policyGroups) {
    std::replace(group.strategies.begin(), group.strategies.end(), from, to);
    if (group.selected == from) group.selected = to;
  }
  return settings;
}

SelectedMap withRenamedCustomGroup(SelectedMap selected, const QString& from, const QString& to) {
  if (from == to) return selected;
  if (const auto found = selected.constFind(from); found != selected.cend()) {
    const QString chosen = *found;
    selected.remove(from);
    selected.insert(to, chosen);
  }
  std::replace(selected.begin(), selected.end(), from, to);
  return selected;
}

}  // namespace kestrune::app
