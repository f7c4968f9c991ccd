/*
 * Builds the page on which the user picks a fixed mode or routing by scene, turns the fallback on,
 * and reaches the groups and scenes. Rows read and write the app's settings through bindings, so
 * the page keeps no state of its own.
 */
#include "app/pages/home/routing_page.h"

#include "app/pages/home/group_list_page.h"
#include "app/pages/home/scene_pages.h"
#include "app/pages/home/server_actions.h"
#include "app/shell/app.h"
#include "app/ui_kit/ui_kit.h"

namespace kestrune::app {

GlobalRoutingPage::GlobalRoutingPage(App& app) : TablePage(AppStrings::globalRouting()) {
  const Binding<bool> fallback = app.state.appSetting.field(&AppSettingProps::enableFallback);
  section({}, AppStrings::enableFallbackTip())
      .row("routing_fallback", AppStrings::enableFallback())
      .toggle(fallback, [&app, fallback](bool on) {
        reportUsageEvent("首页", on ? "开启备用路由" : "关闭备用路由");
        // The setting must be stored first, because reapplying the profile is given only the app
        // and no value.
        fallback.set(on);
        reapplyProfileQuietly(app);
      });

  // Shared by the mode rows and the scene row: while it is on, no mode has a tick, and the scene
  // row has it. That leaves one tick among the four.
  const Binding<bool> byScene = app.state.appSetting.field(&AppSettingProps::sceneEnabled);
  TableSection& modes = section(AppStrings::globalRouting());
  const std::pair<Mode, QString> tips[] = {{Mode::rule, AppStrings::routingConfigTip()},
                                           {Mode::global, AppStrings::routingProxyTip()},
                                           {Mode::direct, AppStrings::routingDirectTip()}};
  for (const auto& tip : tips) {
    const Mode mode = tip.first;
    modes.row("routing_" + enumName(mode), routingModeLabel(mode))
        .subtitle(tip.second)
        .rowHeight(52)
        .checked([=, &app] { return !byScene.get() && app.state.patchDrovakConfig->mode == mode; })
        .reports("首页", "选择路由模式")
        .onTap([=, &app] { switchRouting(app, mode); });
  }
  // A tap only sets the flag. The stored mode is not touched here.
  modes.row("routing_scene", AppStrings::routingScene())
      .subtitle(AppStrings::routingSceneTip())
      .rowHeight(52)
      .checked(byScene)
      .reports("首页", "启用场景路由")
      .onTap([byScene] { byScene.set(true); });

  TableSection& settings = section(AppStrings::settings());
  settings.row("routing_groups", AppStrings::nodeGroup())
      .reports("首页", "节点分组")
      .opens<GroupListPage>(app);
  settings.row("routing_scenes", AppStrings::routingScene())
      .reports("首页", "场景")
      .opens<SceneListPage>(app);
}

// Any mode other than rule and global gets the label for direct.
QString routingModeLabel(Mode mode) {
  if (mode == Mode::rule) return AppStrings::routingConfig();
  return mode == Mode::global ? AppStrings::routingProxy() : AppStrings::routingDirect();
}

}  // namespace kestrune::app
