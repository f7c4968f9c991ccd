/*
 * Keeps the fixed table of tabs and hands it out as a view of static storage, so the span stays
 * valid for the whole run.
 */
#include "app/window/tabs.h"

#include "app/l10n/app_strings.h"
#include "app/pages/config/config_list_page.h"
#include "app/pages/data/data_tab_page.h"
#include "app/pages/home/home_page.h"
#include "app/pages/settings/settings_main_page.h"

namespace kestrune::app {
namespace {

template <typename FirstPage>
Page* make(App& app) {
  // Gives the constructors of different page classes one function type, which a constexpr table
  // can hold.
  return new FirstPage(app);
}

constexpr Tab kTabs[] = {
    {PageLabel::dashboard, AppStrings::home, Icon::home, "首页", make<HomePage>},

    {PageLabel::profiles, AppStrings::configTab, Icon::folder, "配置", make<ConfigListPage>},

    {PageLabel::requests, AppStrings::dataTab, Icon::pulse, "数据", make<DataTabPage>},

    {PageLabel::tools, AppStrings::settings, Icon::settings, "设置", make<SettingsMainPage>},
};

}  // namespace

std::span<const Tab> appTabs() { return kTabs; }

}  // namespace kestrune::app
