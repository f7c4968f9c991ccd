#include "app/pages/home/group_list_page.h"

#include "app/pages/home/custom_group_editor.h"
#include "app/pages/home/flags.h"
#include "app/pages/home/model/country_codes.h"
#include "app/pages/home/model/custom_groups.h"
#include "app/pages/home/server_actions.h"
#include "app/pages/home/server_rows.h"
#include "app/shell/app.h"
#include "app/ui_kit/ui_kit.h"

namespace kestrune::app {
namespace {

// Changes a copy of the groups, stores it, and has the core follow.
void changeCustomGroups(App& app, const std::function<void(QList<CustomGroupProps>&)>& change,
                        const AppSettingProps& settings) {
  QList<CustomGroupProps> groups = settings.customGroups;
  change(groups);
  app.state.appSetting.set(withCustomGroups(settings, groups));
  reapplyProfileQuietly(app);
}

void changeCustomGroups(App& app, const std::function<void(QList<CustomGroupProps>&)>& change) {
  changeCustomGroups(app, change, app.state.appSetting.get());
}

// Without an index it adds a group.
void editCustomGroup(App& app, std::optional<int> index) {
  reportUsageEvent("首页", index ? "编辑分组" : "添加分组");
  const CustomGroupProps initial = app.state.appSetting->customGroups.value(index.value_or(-1));
  presentPage(new CustomGroupEditor(app, initial, [&app, index](const CustomGroupProps& edited) {
    AppSettingProps settings = app.state.appSetting.get();
    const bool replaces = index && *index < settings.customGroups.size();
    if (replaces) {
      const QString from = settings.customGroups.at(*index).name;
      settings = withRenamedCustomGroup(settings, from, edited.name);
      for (const Profile& profile : app.state.profiles.peek()) {
        runUiAction(app.profileList.updateProfile(profile.id, [&](Profile& changed) {
          changed.selectedMap = withRenamedCustomGroup(changed.selectedMap, from, edited.name);
        }));
      }
    }
    changeCustomGroups(
        app,
        [&](auto& groups) { replaces ? groups.replace(*index, edited) : groups.append(edited); },
        settings);
  }));
}

class CustomGroupPage final : public Page {
 public:
  CustomGroupPage(App& app, int index) : Page({}), m_app(app), m_index(index) {
    bar().setTitle([this] { return group().name; });
    bar().addTextAction("group_edit", AppStrings::edit(),
                        [this] { editCustomGroup(m_app, m_index); });
    auto* list = new ListView;
    list->setItems([this] {
      std::vector<ListItem> items{ListItem::measured("header", [this] { return header(); }),
                                  ListItem::gap("gap")};
      for (const QString& member : m_members.get()) {
        items.push_back(serverItem("member_" + member, [=, this] { return memberRow(member); }));
      }
      return items;
    });
    setBody(list);
  }

 private:
  CustomGroupProps group() const { return m_app.state.appSetting->customGroups.value(m_index); }

  QStringList members() const {
    QStringList servers;
    for (const Proxy& proxy : collectNodeNames(m_app.state.groups.get()))
      servers.append(proxy.name);
    return groupMembers(group(), findGroup(m_app.state.groups.get(), group().name), servers);
  }

  QWidget* header() {
    auto* rows = new TableSection;
    rows->row("group_speed_test", AppStrings::speedTest())
        .toggle([this] { return group().speedTest; },
                [this](bool on) {
                  reportUsageEvent("首页", on ? "开启自动测速" : "关闭自动测速");
                  changeCustomGroups(m_app, [&](auto& groups) {
                    if (m_index < groups.size()) groups[m_index].speedTest = on;
                  });
                });
    return rows;
  }

  QWidget* memberRow(const QString& member) {
    auto* row = new TableCell("member_" + member, member);
    group().profiles.contains(member) ? row->icon(Icon::stack).rowHeight(kServerRowHeight)
                                      : withFlag(*row, member);
    return &row->checked([=, this] { return m_selected.get() == member; })
                .reports("首页", "选择分组节点")
                .onTap([=, this] { m_app.proxies.selectShownProxy(group().name, member); });
  }

  App& m_app;
  int m_index;
  Derived<QStringList> m_members{[this] { return members(); }};
  Derived<QString> m_selected{
      [this] { return selectedMemberOf(m_app.state, group().name, m_members.get()); }};
};

class SimpleModePage final : public TablePage {
 public:
  explicit SimpleModePage(App& app) : TablePage(AppStrings::simpleMode()) {
    Observable<AppSettingProps>& settings = app.state.appSetting;
    const Binding<bool> enabled = settings.field(&AppSettingProps::simpleMode);
    section({}, AppStrings::simpleModeTip())
        .row("simple_mode", AppStrings::simpleMode())
        .toggle(enabled, [&app, enabled](bool on) {
          reportUsageEvent("首页", on ? "开启简单模式" : "关闭简单模式");
          enabled.set(on);
          reapplyProfileQuietly(app);
        });

    TableSection& rows = section(AppStrings::nodeGroup()).visibleWhen([&settings] {
      return settings->simpleMode && !settings->customGroups.isEmpty();
    });
    const Binding<QString> chosen = settings.field(&AppSettingProps::simpleModeGroup);
    const auto addChoice = [&app, &rows, chosen](const QString& name, const QString& title) {
      rows.row("simple_group_" + name, title)
          .checked([=] { return chosen.get() == name; })
          .onTap([=, &app] {
            chosen.set(name);
            reapplyProfileQuietly(app);
          });
    };
    addChoice({}, AppStrings::allNodes());
    rows.each(
        [&settings] { return settings->customGroups; },
        [addChoice](const CustomGroupProps& group, int) { addChoice(group.name, group.name); });
  }
};

}  // namespace

GroupListPage::GroupListPage(App& app) : TablePage(AppStrings::nodeGroup()) {
  const auto add = [&app] { editCustomGroup(app, std::nullopt); };
  bar().addAction("group_add_action", Icon::add, AppStrings::addGroup(), add);
  section()
      .row("groups_simple_mode", AppStrings::simpleMode())
      .detail([&app] {
        return app.state.appSetting->simpleMode ? AppStrings::turnOn() : AppStrings::turnOff();
      })
      .opens<SimpleModePage>(app);

  TableSection& rows = section(AppStrings::nodeGroup());
  rows.each([&app] { return app.state.appSetting->customGroups; },
            [&app, &rows](const CustomGroupProps& group, int index) {
              const auto selected = [&app, group] {
                return selectedMemberOf(
                    app.state, group.name,
                    customGroupFixedMembers(group, findGroup(app.state.groups.get(), group.name)));
              };
              const auto remove = [&app, index] {
                reportUsageEvent("首页", "删除分组");
                changeCustomGroups(app, [index](auto& groups) { groups.removeAt(index); });
              };
              rows.swipeRow("group_" + QString::number(index), group.name, swipeToDelete(remove),
                            56)
                  .leading(new FlagImage([=] {
                    return group.profiles.contains(selected()) ? QString()
                                                               : detectCountryCode(selected());
                  }))
                  .subtitle([=] {
                    const QString shown = selected().isEmpty() ? group.regex : selected();
                    return (group.speedTest ? AppStrings::auto_() : AppStrings::manual()) +
                           (shown.isEmpty() ? "" : " / " + shown);
                  })
                  .opens([&app, index] { return new CustomGroupPage(app, index); });
            });
  rows.action("group_add", AppStrings::addGroup() + "...", add);
}

}  // namespace kestrune::app
