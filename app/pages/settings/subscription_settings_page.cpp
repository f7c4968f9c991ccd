#include "app/pages/settings/subscription_settings_page.h"

#include <array>
#include <numeric>

#include "app/models/subscription_dns.h"
#include "app/models/update_times.h"
#include "app/shell/app.h"
#include "app/ui_kit/choice_row.h"
#include "app/ui_kit/ui_kit.h"

namespace kestrune::app {
namespace {

std::optional<QDateTime> latestSubscriptionUpdate(const AppState& state) {
  std::optional<QDateTime> latest;
  for (const Profile& profile : state.profiles.get()) {
    if (!profile.url.isEmpty()) latest = std::max(latest, profile.lastUpdateDate);
  }
  return latest;
}

void addScheduleRows(TableSection& rows, AppState& state) {
  rows.toggle("subscription_background_update", AppStrings::autoBackgroundUpdate(),
              state.appSetting.field(&AppSettingProps::subscriptionBackgroundUpdate))
      .reports("设置", "后台更新订阅");
  std::array<int, 24> hours;
  std::iota(hours.begin(), hours.end(), 1);
  addNumberChoiceRow(rows, "subscription_interval", AppStrings::interval(), hours,
                     state.appSetting.field(&AppSettingProps::subscriptionUpdateIntervalHours),
                     {.footer = AppStrings::intervalUnitHours(),
                      .keyPrefix = "subscription_interval_",
                      .usageCategory = "设置",
                      .usageAction = "选择订阅更新间隔"});
  rows.row("subscription_last_update", AppStrings::time()).detail([&state] {
    return formatLocalDateTime(latestSubscriptionUpdate(state));
  });
  rows.row("subscription_next_update", AppStrings::next()).detail([&state] {
    return nextUpdateText(state.appSetting->subscriptionBackgroundUpdate,
                          std::chrono::hours(state.appSetting->subscriptionUpdateIntervalHours),
                          latestSubscriptionUpdate(state));
  });
}

}  // namespace

SubscriptionSettingsPage::SubscriptionSettingsPage(App& app)
    : TablePage(AppStrings::subscription()) {
  Observable<AppSettingProps>& settings = app.state.appSetting;
  const auto addSwitch = [&](const QString& name, bool AppSettingProps::*member,
                             const QString& title, const QString& tip, const QString& usageName) {
    section({}, tip)
        .toggle("subscription_" + name, title, settings.field(member))
        .reports("设置", usageName);
  };

  addSwitch("update_on_open", &AppSettingProps::subscriptionUpdateOnOpen,
            AppStrings::updateOnOpen(), AppStrings::updateOnOpenTip(), "启动时更新");
  addScheduleRows(section({}, AppStrings::autoBackgroundUpdateTip()), app.state);
  section({}, AppStrings::subscriptionDnsTip())
      .field("subscription_dns", AppStrings::dns(),
             settings.field(&AppSettingProps::subscriptionDns)
                 .map(normalizedSubscriptionDns, normalizedSubscriptionDns),
             {.placeholder = kDefaultSubscriptionDns, .maxLength = 2048})
      .info("subscription_dns_info", [] { showAlert(AppStrings::subscriptionDnsTip()); });
  addSwitch("remind", &AppSettingProps::subscriptionRemind, AppStrings::remind(),
            AppStrings::subscriptionRemindTip(), "更新提醒");
  addNumberChoiceRow(section({}, AppStrings::subscriptionTimeoutTip()), "subscription_timeout",
                     AppStrings::timeout(), kSubscriptionTimeouts,
                     settings.field(&AppSettingProps::subscriptionTimeout),
                     {.footer = AppStrings::intervalUnitSeconds(),
                      .keyPrefix = "subscription_timeout_",
                      .usageCategory = "设置",
                      .usageAction = "选择订阅超时"});
  addSwitch("sort_by_ping", &AppSettingProps::subscriptionSortByPing, AppStrings::sortByPing(),
            AppStrings::sortByPingTip(), "按延迟排序");
  addSwitch("keep_proxy_through", &AppSettingProps::subscriptionKeepProxyThrough,
            AppStrings::keepProxyThrough(), AppStrings::keepProxyThroughTip(), "保留代理节点");
  addSwitch("send_hwid", &AppSettingProps::subscriptionSendHwid, AppStrings::sendHwid(),
            AppStrings::sendHwidTip(), "发送设备ID");
  addSwitch("delete_confirm", &AppSettingProps::subscriptionDeleteConfirm,
            AppStrings::showDeleteConfirm(), AppStrings::showDeleteConfirmTip(), "删除确认");
}

}  // namespace kestrune::app
