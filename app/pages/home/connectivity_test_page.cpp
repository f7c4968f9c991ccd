#include "app/pages/home/connectivity_test_page.h"

#include "app/pages/home/server_actions.h"
#include "app/shell/app.h"
#include "app/ui_kit/ui_kit.h"

namespace kestrune::app {
namespace {

class UrlTestSettingsPage final : public TablePage {
 public:
  explicit UrlTestSettingsPage(App& app) : TablePage(AppStrings::urlTestSettings()) {
    Observable<AppSettingProps>& settings = app.state.appSetting;
    const auto addNumber = [&](const QString& key, const QString& title,
                               int AppSettingProps::*member, int minimum, int maximum,
                               const char* unit, const QString& tip) {
      section({}, tip)
          .field(key, title, numberText(settings.field(member), minimum, maximum),
                 {.digitsOnly = true, .color = ColorKey::detailLabelText})
          .titleWidth(96)
          .trailing(new Label(unit, {.color = ColorKey::detailLabelText}));
    };
    addNumber("url_test_interval", AppStrings::interval(), &AppSettingProps::urlTestInterval, 0,
              INT_MAX, "s", AppStrings::urlTestIntervalTip());
    addNumber("url_test_timeout", AppStrings::timeout(), &AppSettingProps::urlTestTimeout, 1,
              INT_MAX, "s", AppStrings::urlTestTimeoutTip());
    // The core takes no more than 16 bits of it, and refuses the whole configuration otherwise.
    addNumber("url_test_tolerance", AppStrings::tolerance(), &AppSettingProps::urlTestTolerance, 0,
              UINT16_MAX, "ms", AppStrings::urlTestToleranceTip());

    const Binding<QString> url = settings.field(&AppSettingProps::testUrl);
    const Binding<QString> validUrl([url] { return url.get(); },
                                    [url](const QString& text) {
                                      if (isValidUrl(text)) url.set(text);
                                    });
    section({}, AppStrings::testUrlTip())
        .field("url_test_url", AppStrings::testUrl(), validUrl,
               {.color = ColorKey::detailLabelText})
        .titleWidth(96);

    // The time limit is the app's own; the rest is part of the core's configuration.
    listen(
        this,
        [&settings] {
          return std::tuple(settings->urlTestInterval, settings->urlTestTolerance,
                            settings->testUrl);
        },
        [&app] { reapplyProfileQuietly(app); });
  }
};

}  // namespace

ConnectivityTestPage::ConnectivityTestPage(App& app)
    : ChoicePage(AppStrings::connectivityTest(),
                 {.usageCategory = "设置", .usageAction = "选择连通性测试方式"}) {
  const Binding<ConnectivityTestMethod> chosen =
      app.state.appSetting.field(&AppSettingProps::connectivityMethod);
  for (ConnectivityTestMethod method : enumValues<ConnectivityTestMethod>()) {
    TableCell& row = addChoice(
        enumName(method), connectivityMethodLabel(method), [=] { return chosen.get() == method; },
        [=] { chosen.set(method); });
    if (method == ConnectivityTestMethod::connect)
      row.subtitle(AppStrings::connectTestTip()).rowHeight(52);
  }
  section().row("url_test_settings", AppStrings::urlTestSettings()).opens<UrlTestSettingsPage>(app);
}

}  // namespace kestrune::app
