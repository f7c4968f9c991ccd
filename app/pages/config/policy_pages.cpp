/*
 * Builds the page that picks one policy and the page that swaps one policy for another across the
 * rules. The picker's list is worked out from the app's state by policiesOf, filtered by the
 * search text, and a tap writes the name through the binding and closes the page. The replacing
 * page collects two names, the first from policies the rules already use and the second from the
 * picker, and changes the rules in one document edit on saving.
 */
#include "app/pages/config/policy_pages.h"

#include "app/config_compile/config_map.h"
#include "app/config_compile/rule_lines.h"
#include "app/pages/config/config_document.h"
#include "app/shell/app.h"
#include "app/ui_kit/list_view.h"
#include "app/ui_kit/ui_kit.h"

namespace kestrune::app {
namespace {

// Headers with their names, each name once.
QList<std::pair<QString, QStringList>> policiesOf(const AppState& state) {
  QStringList groups, servers;
  for (const CustomGroupProps& group : state.appSetting->customGroups) groups << group.name;
  for (const PolicyGroupProps& group : state.appSetting->policyGroups) groups << group.name;
  // The server list comes from the global group's members alone. The global group's own name is
  // added to the groups here and dropped again by `seen` below.
  for (const Group& group : state.groups.get()) {
    groups << group.name;
    if (group.name != kGlobalGroup) continue;
    for (const Proxy& proxy : group.all) servers << proxy.name;
  }
  QList<std::pair<QString, QStringList>> lists{{{}, {"PROXY", "DIRECT", "REJECT"}},
                                               {AppStrings::proxyGroups(), groups},
                                               {AppStrings::serverNodes(), servers}};
  // Names seeded here are never offered. Since `seen` is shared by the lists in their order, a
  // name stays under the first header that has it: a group called DIRECT is left out, because the
  // built-in list comes first.
  QSet<QString> seen{"", kGlobalGroup, kFrontProxyName};
  for (auto& [header, names] : lists) {
    QStringList fresh;
    for (const QString& name : std::as_const(names)) {
      if (!seen.contains(name)) fresh << name;
      seen.insert(name);
    }
    names = fresh;
  }
  return lists;
}

QStringList policiesInUse(const QStringList& rules) {
  QStringList policies;
  for (const QString& line : rules) policies << parseRuleLine(line).policy;
  policies.removeDuplicates();
  // Lines that parse to no policy leave an empty name, which can't be searched for.
  policies.removeAll(QString());
  return policies;
}

void replacePolicy(ConfigSections& text, const QString& from, const QString& to) {
  QStringList lines = text.sectionLines(section::kRule);
  for (QString& line : lines) {
    RuleLine rule = parseRuleLine(line);
    // The exchange puts `to` into the parsed copy in any case, but the line is rewritten only if
    // its old policy was `from`, so other lines keep their text to the letter.
    if (std::exchange(rule.policy, to) == from) line = formatRuleLine(rule);
  }
  text.setLines(section::kRule, lines);
}

}  // namespace

Page* policyChoicePage(App& app, Binding<QString> policy) {
  auto* page = new Page(AppStrings::strategy());
  page->bar().setColor(kEditorBarColor);
  page->enableSearch();
  const auto buildRow = [page, policy](const QString& name) {
    auto* row = new TableCell("policy_" + name, name);
    return &row->checked(policy.get() == name).onTap([=] {
      policy.set(name);
      page->close();
    });
  };
  auto* list = new ListView("policy_list");
  list->setItems([&app, page, buildRow] {
    std::vector<ListItem> items;
    for (const auto& [header, all] : policiesOf(app.state)) {
      const QStringList names = all.filter(page->searchText()->trimmed(), Qt::CaseInsensitive);
      // A header whose names all fail the search is left out with them.
      if (names.isEmpty()) continue;
      items.push_back(header.isEmpty() ? ListItem::gap("top") : ListItem::header(header, header));
      for (const QString& name : names) {
        items.push_back({.key = "policy_" + name, .build = std::bind_front(buildRow, name)});
      }
    }
    items.push_back(ListItem::gap("bottom"));
    return items;
  });
  page->setBody(list);
  return page;
}

ReplacePolicyPage::ReplacePolicyPage(App& app, ConfigDocument& document)
    : TablePage(AppStrings::replacePolicy()) {
  bar().setColor(kEditorBarColor);
  TableSection& rows = section();
  rows.row("replace_find", AppStrings::find()).detail(m_find).opens([this, &document] {
    return textChoicePage(AppStrings::find(), policiesInUse(document.lines(section::kRule)), m_find,
                          {.keyPrefix = "replace_find_", .editorBar = true});
  });
  rows.row("replace_with", AppStrings::replace()).detail(m_replacement).opens([this, &app] {
    return policyChoicePage(app, m_replacement);
  });
  addSaveAction(
      [this, &document] {
        const QString to = m_replacement.peek();
        // Commas part the fields of a rule, so a policy holding one would be read back as two
        // fields. The page stays open for another choice.
        if (to.contains(u',')) return showResultHud(AppStrings::invalidPolicy(to));
        document.edit([&](ConfigSections& text) { replacePolicy(text, m_find.peek(), to); });
        close();
      },
      [this] { return !m_find->isEmpty() && !m_replacement->isEmpty(); });
}

}  // namespace kestrune::app
