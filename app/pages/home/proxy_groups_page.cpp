/*
 * Shows the core's groups as folding rows with their members beneath. The list is built anew from
 * the visible groups and the set of toggled names, so a tap on a group only changes that set. A
 * tap on a member asks the app's proxies to select it, and the test button measures the members of
 * one group and is disabled until that is done.
 */
#include "app/pages/home/proxy_groups_page.h"

#include "app/pages/home/server_actions.h"
#include "app/pages/home/server_rows.h"
#include "app/shell/app.h"
#include "app/ui_kit/empty_state.h"
#include "app/ui_kit/ui_kit.h"

namespace kestrune::app {
namespace {

// A group that does not say whether it is hidden counts as shown.
QList<Group> visibleGroups(const AppState& state) {
  QList<Group> groups = state.currentGroups.get();
  groups.removeIf([](const Group& group) { return group.hidden.value_or(false); });
  return groups;
}

class ProxyGroupsList final : public ListView {
 public:
  explicit ProxyGroupsList(App& app) : ListView("proxy_groups"), m_app(app) {
    setItems([this] {
      std::vector<ListItem> items;
      for (const Group& group : visibleGroups(m_app.state)) {
        const QString key = "group_" + group.name;
        // Each group adds a gap and a row before the fold check, so a size of 2 there means the
        // first group. Another item in front would break that check.
        items.push_back(ListItem::gap("gap_" + key, items.empty() ? 20 : 10));
        items.push_back(serverItem(
            key, [=, this] { return groupRow(key, group); }, static_cast<size_t>(group.type)));
        // The first group starts open, and the others shut.
        if (m_toggled->contains(group.name) == (items.size() == 2)) continue;
        for (const Proxy& member : group.all) {
          // The same server can be in several groups, so its key carries the group's key.
          const QString memberKey = key + '_' + member.name;
          items.push_back(serverItem(memberKey, [=, this, name = group.name, type = group.type] {
            return memberRow(memberKey, name, type, member);
          }));
        }
      }
      return items;
    });
  }

 private:
  QWidget* groupRow(const QString& key, const Group& group) {
    const QString name = group.name;
    // This must agree with the fold check in the list, or the arrow would contradict the rows.
    // With neither toggled, the first group is open and the second shut; a tap on each swaps that.
    const auto unfolded = [=, this] {
      return m_toggled->contains(name) != (visibleGroups(m_app.state).value(0).name == name);
    };
    auto* test = new PlainButton(key + "_test", Icon::gauge, [=, this] { testGroup(name); });
    test->iconSize(21).padding(2, 10).tooltip(AppStrings::speedTest()).enabledWhen([=, this] {
      return !m_testing->contains(name);
    });
    return &foldingRow(key, name, unfolded)
                ->subtitle([=, this, type = enumText(group.type).toUpper()] {
                  // Shows the type alone until a member is chosen, then for example "SELECTOR / HK
                  // 1".
                  const QString member = m_app.state.proxyName(name).value_or("");
                  return member.isEmpty() ? type : type + " / " + member;
                })
                .trailing(test)
                .onTap([=, this] {
                  m_toggled.update([&](QSet<QString>& names) { toggleIn(names, name); });
                });
  }

  QWidget* memberRow(const QString& key, const QString& group, GroupType type,
                     const Proxy& member) {
    auto* row = new TableCell(key, member.name);
    row->dot([=, this] { return m_app.state.proxyName(group) == member.name; });
    withDelay(withFlag(*row, member.name), m_app.state, member.name)
        .subtitle(member.type.toUpper());
    return &row->reports("首页", "选择分组节点").onTap([=, this] {
      // Only these kinds of group accept a choice. For the others a tap just shows a hint.
      const bool selectable =
          type == GroupType::Selector || type == GroupType::URLTest || type == GroupType::Fallback;
      selectable ? m_app.proxies.selectShownProxy(group, member.name)
                 : showResultHud(AppStrings::notSelectedTip());
    });
  }

  // Does nothing if the core no longer has the group.
  void testGroup(const QString& name) {
    reportUsageEvent("首页", "测速");
    const Group* group = findGroup(m_app.state.groups.get(), name);
    if (group == nullptr) return;
    QStringList names;
    for (const Proxy& member : group->all) names.append(member.name);
    // The same function marks the group and later unmarks it, so it must run exactly twice for
    // each test. The disabled button keeps a second tap from unmarking the group early.
    const auto toggle = [=, this] {
      m_testing.update([&](QSet<QString>& testing) { toggleIn(testing, name); });
    };
    toggle();
    m_app.proxies.testDelaysInBatches(names).onDone(this, toggle);
  }

  App& m_app;
  // Groups whose fold state differs from their default, not the open ones.
  Observable<QSet<QString>> m_toggled;
  Observable<QSet<QString>> m_testing;
};

}  // namespace

QWidget* proxyGroupsView(App& app) {
  return withEmptyState(
      new ProxyGroupsList(app), new EmptyStateView(AppStrings::nullTip(AppStrings::proxyGroups())),
      [&app] { return visibleGroups(app.state).isEmpty(); },
      [&app] {
        // Loading counts only while there are no groups at all. A refresh of a filled list does
        // not qualify, nor does one where every group is hidden.
        return app.state.loading(LoadingTag::proxies).get() && app.state.groups->isEmpty();
      });
}

Page* proxyGroupsPage(App& app) {
  auto* page = new Page(AppStrings::proxyGroups());
  page->setBody(proxyGroupsView(app));
  return page;
}

}  // namespace kestrune::app
