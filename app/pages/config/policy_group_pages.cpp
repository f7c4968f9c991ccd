#include "app/pages/config/policy_group_pages.h"

#include "app/config_compile/config_map.h"
#include "app/config_compile/profile_compile.h"
#include "app/config_compile/proxy_groups.h"
#include "app/pages/config/feedback.h"
#include "app/pages/config/policy_pages.h"
#include "app/shell/app.h"
#include "app/state/qt_text.h"
#include "app/ui_kit/empty_state.h"
#include "app/ui_kit/list_view.h"
#include "app/ui_kit/ui_kit.h"
#include "base/regex.h"

namespace kestrune::app {
namespace {

using PolicyGroups = QList<PolicyGroupProps>;

Binding<PolicyGroups> policyGroupsOf(App& app) {
  return {[&app] { return app.state.appSetting->policyGroups; },
          [&app](const PolicyGroups& groups) {
            app.state.appSetting.field(&AppSettingProps::policyGroups).set(groups);
            app.setup.applyProfileDebounced({.quiet = true});
          }};
}

void removeNames(QStringList& list, const QStringList& names) {
  const QSet<QString> unwanted(names.begin(), names.end());
  list.removeIf([&unwanted](const QString& name) { return unwanted.contains(name); });
}

}  // namespace

PolicyGroupsPage::PolicyGroupsPage(App& app) : TablePage(AppStrings::sectionProxyGroups()) {
  const Binding<PolicyGroups> groups = policyGroupsOf(app);
  TableSection& rows = section().visibleWhen([groups] { return !groups.get().isEmpty(); });
  rows.each([groups] { return groups.get(); },
            [this, &app, &rows, groups](const PolicyGroupProps& group, int) {
              const auto remove = [groups, group] {
                groups.update([&group](PolicyGroups& all) { all.removeOne(group); });
              };
              rows.swipeRow("policy_group_" + group.name, group.name,
                            swipeToDelete([this, remove] { askToDelete(this, remove); }))
                  .detail(enumText(group.type))
                  .opens([&app, group] { return new PolicyGroupEditor(app, group); });
            });
  section().action("policy_groups_add", AppStrings::addProxyGroup(),
                   [this, &app] { push(new PolicyGroupEditor(app, {})); });
}

PolicyGroupEditor::PolicyGroupEditor(App& app, const PolicyGroupProps& group)
    : TablePage(group.name.isEmpty() ? AppStrings::addProxyGroup() : AppStrings::editProxyGroup()),
      m_app(app),
      m_storedName(group.name),
      m_group(group) {
  bar().setColor(kEditorBarColor);
  addSaveAction([this] { save(); }, [this] { return !m_group->name.trimmed().isEmpty(); });

  TableSection& basics = section();
  basics.field("policy_group_name", AppStrings::name(), m_group.field(&PolicyGroupProps::name),
               {.placeholder = AppStrings::requiredTip(), .alignment = Qt::AlignRight});
  basics.row("policy_group_type", AppStrings::type())
      .detail([this] { return enumText(m_group->type); })
      .opens([this] {
        std::vector<Choice<GroupType>> types;
        for (const GroupType type : enumValues<GroupType>()) {
          if (type != GroupType::Relay) types.push_back({type, enumText(type), {}, {}});
        }
        return choicePage(AppStrings::type(), types, m_group.field(&PolicyGroupProps::type),
                          {.editorBar = true});
      });
  basics.row("policy_group_members", AppStrings::proxies())
      .detail([this] { return QString::number(m_group->strategies.size()); })
      .opens([this] { return membersPage(); });
  addSubscriptionRows();

  listen(
      this,
      [this] { return std::tuple(m_group->subscription, m_group->regex, m_group->subscriptions); },
      [this] { filterPolicyGroupCandidates(); });
  loadPolicyGroupCandidates();
}

void PolicyGroupEditor::addSubscriptionRows() {
  const Binding<bool> subscription = m_group.field(&PolicyGroupProps::subscription);
  TableSection& source = section();
  source.toggle("policy_group_subscription", AppStrings::subscription(), subscription);
  source
      .field("policy_group_regex", AppStrings::regex(), m_group.field(&PolicyGroupProps::regex),
             {.placeholder = AppStrings::optionalTip(), .alignment = Qt::AlignRight})
      .visibleWhen(subscription);

  if (m_app.state.profiles->isEmpty()) return;
  TableSection& profiles = section(AppStrings::profiles()).visibleWhen(subscription);
  for (const Profile& profile : m_app.state.profiles.peek()) {
    const QString label = profileDisplayName(profile);
    profiles.row("policy_group_profile_" + label, label)
        .checked([this, label] { return m_group->subscriptions.contains(label); })
        .onTap([this, label] {
          m_group.update([&](PolicyGroupProps& group) {
            if (!group.subscriptions.removeOne(label)) return group.subscriptions.append(label);
            removeNames(group.strategies, m_candidates.value(label));
          });
        });
  }
}

void PolicyGroupEditor::loadPolicyGroupCandidates() {
  runInWorker([paths = m_app.paths, profiles = m_app.state.profiles.peek()] {
    ServerNames names;
    for (const Profile& profile : profiles) {
      QStringList& servers = names[profileDisplayName(profile)] = {};
      for (const std::string& name : entryNames(loadProfileProxies(paths, profile.id))) {
        if (!name.empty()) servers.append(toQString(name));
      }
    }
    return names;
  }).then(this, [this](const ServerNames& names) {
    m_candidates = names;
    filterPolicyGroupCandidates();
  });
}

void PolicyGroupEditor::filterPolicyGroupCandidates() {
  m_group.update([this](PolicyGroupProps& group) {
    if (!group.subscription) return;
    QStringList names;
    for (const QString& label : std::as_const(group.subscriptions))
      names += m_candidates.value(label);
    names.removeDuplicates();
    removeNames(group.strategies, names);
    const auto filter =
        BacktrackingRegex::Compile(group.regex.trimmed().toStdString(), {.ignore_case = true});
    names.removeIf(
        [&](const QString& name) { return filter && !filter->Search(name.toStdString()); });
    group.strategies = names + group.strategies;
  });
}

// A tap marks the member that the group starts on.
Page* PolicyGroupEditor::membersPage() {
  const Binding<QStringList> members = m_group.field(&PolicyGroupProps::strategies);
  const Binding<QString> selected = m_group.field(&PolicyGroupProps::selected);
  const Binding<QString> added([] { return QString(); },
                               [members](const QString& name) {
                                 if (!members.get().contains(name))
                                   members.set(members.get() << name);
                               });
  auto* page = new Page(AppStrings::proxies());
  page->bar().setColor(kEditorBarColor);
  page->bar().addAction("members_add", Icon::add, AppStrings::addProxies(),
                        [this, page, added] { page->push(policyChoicePage(m_app, added)); });
  const auto buildRow = [members, selected](const QString& name) {
    auto* row = new TableCell("member_" + name, name);
    row->checked([=] { return selected.get() == name; }).onTap([=] { selected.set(name); });
    return new SwipeActionCell(row, swipeToDelete([=] {
                                 members.update([&name](QStringList& all) { all.removeAll(name); });
                               }));
  };
  auto* list = new ListView("members_list");
  list->setItems([members, buildRow] {
    std::vector<ListItem> items{ListItem::gap("top")};
    for (const QString& name : members.get()) {
      items.push_back({.key = "member_" + name, .build = std::bind_front(buildRow, name)});
    }
    items.push_back(ListItem::gap("bottom"));
    return items;
  });
  page->setBody(withEmptyState(list, new EmptyStateView(AppStrings::proxiesEmpty()),
                               [members] { return members.get().isEmpty(); }));
  return page;
}

void PolicyGroupEditor::save() {
  PolicyGroupProps group = m_group.peek();
  group.name = group.name.trimmed();
  group.strategies.removeAll(group.name);
  // A rule could not name it, or the configuration has something else of that name.
  if (group.name.contains(u',') || isReservedGroupName(group.name)) {
    return showResultHud(AppStrings::invalidValueTip(AppStrings::name()));
  }
  const AppSettingProps& settings = m_app.state.appSetting.peek();
  const auto bearers =
      std::ranges::count(settings.policyGroups, group.name, &PolicyGroupProps::name) +
      std::ranges::count(settings.customGroups, group.name, &CustomGroupProps::name);
  if (bearers > 0 && group.name != m_storedName) {
    return showResultHud(AppStrings::proxyGroupNameDuplicate());
  }
  policyGroupsOf(m_app).update([&](PolicyGroups& all) {
    const auto stored = std::ranges::find(all, m_storedName, &PolicyGroupProps::name);
    (stored == all.end() ? all.emplace_back() : *stored) = group;
  });
  close();
}

}  // namespace kestrune::app
