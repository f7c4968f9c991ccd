#include "app/pages/home/custom_group_editor.h"

#include "app/config_compile/profile_compile.h"
#include "app/config_compile/proxy_groups.h"
#include "app/pages/home/model/custom_groups.h"
#include "app/pages/home/server_actions.h"
#include "app/pages/home/server_rows.h"
#include "app/shell/app.h"
#include "app/ui_kit/ui_kit.h"

namespace kestrune::app {

CustomGroupEditor::CustomGroupEditor(App& app, const CustomGroupProps& initial,
                                     std::function<void(const CustomGroupProps&)> onDone)
    : Page(initial.name.isEmpty() ? AppStrings::addGroup() + "..." : initial.name),
      m_app(app),
      m_catalogue(app.state, app.paths),
      m_group(initial) {
  bar().setColor(kEditorBarColor);
  useCloseButton();
  bar().addTextAction("done", AppStrings::done(), [this, onDone, storedName = initial.name] {
    reportUsageEvent("首页", "保存分组");
    CustomGroupProps group = m_group.get();
    group.name = group.name.trimmed();
    group.regex = group.regex.trimmed();
    if (group.name.isEmpty()) return showResultHud(AppStrings::groupName());
    if (isReservedGroupName(group.name) || namesSomethingElse(group, storedName))
      return showResultHud(AppStrings::invalidValueTip(AppStrings::name()));
    // The core would have only one of them, and a choice made in either would be the other's.
    const AppSettingProps& settings = m_app.state.appSetting.peek();
    const auto bearers =
        std::ranges::count(settings.customGroups, group.name, &CustomGroupProps::name) +
        std::ranges::count(settings.policyGroups, group.name, &PolicyGroupProps::name);
    if (bearers > 0 && group.name != storedName)
      return showResultHud(AppStrings::proxyGroupNameDuplicate());
    close();
    onDone(group);
  });
  auto* list = new ListView;
  list->setItems([this] { return listItems(); });
  setBody(list);
}

// The configuration has a server, and a group for each profile that a group without an expression
// holds whole, of their names, and the group would give way to them.
bool CustomGroupEditor::namesSomethingElse(const CustomGroupProps& group,
                                           const QString& storedName) const {
  const auto holdsWhole = [&](const CustomGroupProps& each) {
    return each.regex.isEmpty() && each.profiles.contains(group.name);
  };
  if (holdsWhole(group) || (group.regex.isEmpty() && group.nodes.contains(group.name))) return true;
  for (const CustomGroupProps& other : m_app.state.appSetting.peek().customGroups) {
    if (other.name != storedName && holdsWhole(other)) return true;
  }
  return std::ranges::any_of(m_app.state.profiles.peek(), [&](const Profile& profile) {
    const QList<Node> nodes = m_catalogue.nodesOf(profile.id);
    return std::ranges::find(nodes, group.name, &Node::name) != nodes.end();
  });
}

QWidget* CustomGroupEditor::buildForm() {
  auto* rows = new TableSection({}, AppStrings::groupRegexTip());
  rows->toggle("group_speed_test", AppStrings::speedTest(),
               m_group.field(&CustomGroupProps::speedTest));
  rows->field("group_name", AppStrings::name(), m_group.field(&CustomGroupProps::name),
              {.placeholder = AppStrings::groupName()})
      .titleWidth(72);
  rows->field("group_regex", AppStrings::regex(), m_group.field(&CustomGroupProps::regex),
              {.placeholder = AppStrings::optionalTip()})
      .titleWidth(72);
  return rows;
}

std::vector<ListItem> CustomGroupEditor::listItems() {
  std::vector<ListItem> items{ListItem::measured("form", [this] { return buildForm(); }),
                              ListItem::gap("gap")};
  const bool preview = !m_expression->isEmpty();
  for (const Profile& profile : m_app.state.profiles.get()) {
    const QList<Node> nodes = m_catalogue.nodesOf(profile.id);
    QStringList names;
    for (const Node& node : nodes) names.append(node.name);
    names = filterNodeNamesByRegex(m_expression.get(), names);
    if (names.isEmpty()) continue;

    const QString key = "profile_" + QString::number(profile.id);
    if (!preview)
      items.push_back(serverItem(key, [=, this] { return buildProfileRow(key, profile); }));
    const QSet<QString> shown = preview || !m_collapsed->contains(profile.id)
                                    ? QSet(names.begin(), names.end())
                                    : QSet<QString>();
    for (const Node& node : nodes) {
      if (!shown.contains(node.name)) continue;
      const QString nodeKey = key + '_' + node.name;
      items.push_back(serverItem(
          nodeKey,
          [=, this] {
            TableCell& row = withFlag(*new TableCell(nodeKey, node.name), node.name)
                                 .subtitle(nodeTypeLabel(node));
            if (preview) return &row.checked(true);
            return &row.checked([=, this] { return m_group->nodes.contains(node.name); })
                        .onTap([=, this] { toggleMember(&CustomGroupProps::nodes, node.name); });
          },
          revisionOf(node) + preview));
    }
    if (!preview) items.push_back(ListItem::gap("gap_" + key, 10));
  }
  return items;
}

QWidget* CustomGroupEditor::buildProfileRow(const QString& key, const Profile& profile) {
  const qint64 id = profile.id;
  const QString name = profileDisplayName(profile);
  const auto refresh = [=, this] {
    reportUsageEvent("首页", "刷新订阅");
    refreshProfile(m_app, id);
  };
  return &profileRow(
              key, m_app.state, id, [=, this] { return !m_collapsed->contains(id); }, refresh)
              ->selectable(
                  true, [=, this] { return m_group->profiles.contains(name); },
                  [=, this] { toggleMember(&CustomGroupProps::profiles, name); })
              .onTap([=, this] {
                m_collapsed.update([id](QSet<qint64>& ids) { toggleIn(ids, id); });
              });
}

void CustomGroupEditor::toggleMember(QStringList CustomGroupProps::*list, const QString& name) {
  m_group.update([&](CustomGroupProps& group) {
    if ((group.*list).removeAll(name) == 0) (group.*list).append(name);
  });
}

}  // namespace kestrune::app
