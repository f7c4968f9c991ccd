/*
 * Builds the pages that set when profiles, modules and the GeoLite2 databases are updated in the
 * background. A Schedule names the members of the app settings to edit and a way to get the last
 * update time, and addSchedule turns it into the same rows on each page. The GeoLite2 page adds
 * the MaxMind account and, for both databases, a URL with a row that starts an update at once.
 * Edits go to the shared app settings, which the update row reads again when tapped.
 */
#include "app/pages/settings/general/update_settings_pages.h"

#include "app/models/date_text.h"
#include "app/models/patch_settings.h"
#include "app/models/update_times.h"
#include "app/shell/app.h"
#include "app/ui_kit/choice_row.h"
#include "app/ui_kit/ui_kit.h"

namespace kestrune::app {
namespace {

// Holds what differs between the schedules. The member pointers let one function bind to the
// config, module or geo settings, and the prefix keeps the row keys apart: "geo_" gives
// "geo_background_update".
struct Schedule {
  QString keyPrefix;
  QString usageCategory;
  bool AppSettingProps::*enabled;
  bool AppSettingProps::*remind;
  int AppSettingProps::*intervalDays;
  // Called whenever the text of the next update is worked out, not once when the page is built. It
  // may have no time to give.
  std::function<std::optional<QDateTime>()> lastUpdate;
  // True reports the tap that opens the interval picker. False gives the usage names to the picker
  // instead, so the two are never both set up.
  bool reportsIntervalOnOpening = false;
};

void addSchedule(TablePage& page, Observable<AppSettingProps>& settings, const Schedule& schedule) {
  constexpr int kDays[] = {1, 2, 3, 4, 5, 6, 7};
  const Binding<bool> enabled = settings.field(schedule.enabled);
  const Binding<int> days = settings.field(schedule.intervalDays);
  const QString& prefix = schedule.keyPrefix;

  TableSection& rows = page.section({}, AppStrings::autoBackgroundUpdateTip());
  rows.toggle(prefix + "background_update", AppStrings::autoBackgroundUpdate(), enabled)
      .reports(schedule.usageCategory, "后台更新");
  rows.toggle(prefix + "update_remind", AppStrings::remind(), settings.field(schedule.remind))
      .reports(schedule.usageCategory, "更新提醒");
  // The lambda keeps its own copy of lastUpdate, because the Schedule is a temporary at the call
  // sites and is gone by the time the text is needed.
  rows.row(prefix + "next_update", AppStrings::next()).detail([=, last = schedule.lastUpdate] {
    return nextUpdateText(enabled.get(), std::chrono::days(days.get()), last());
  });

  const QString usageAction = "选择更新间隔";
  ChoicePageOptions picker{.footer = AppStrings::intervalUnitDays(),
                           .keyPrefix = prefix + "update_interval_"};
  if (!schedule.reportsIntervalOnOpening) {
    picker.usageCategory = schedule.usageCategory;
    picker.usageAction = usageAction;
  }
  TableCell& interval = addNumberChoiceRow(rows, prefix + "update_interval", AppStrings::interval(),
                                           kDays, days, picker);
  if (schedule.reportsIntervalOnOpening) interval.reports(schedule.usageCategory, usageAction);
}

// Serves both databases: the member pointer says which URL is edited and checked, while the
// MaxMind account is common to the two.
void addDatabaseRows(TableSection& rows, App& app, const QString& keyPrefix, GeoResource resource,
                     QString AppSettingProps::*url) {
  // The same function maps both directions, so the field shows the normalized form even if
  // something else is stored.
  rows.field(keyPrefix + "url", AppStrings::url(),
             app.state.appSetting.field(url).map(normalizedGeoLiteUrl, normalizedGeoLiteUrl),
             {.placeholder = "https://", .maxLength = 2048});
  rows.row(keyPrefix + "update", AppStrings::update())
      .chevron()
      .reports("GeoLite2", "更新数据库")
      .onTap([&app, resource, url] {
        // Read at the tap rather than when the page is built, so an account or URL stored since
        // then counts. Without a usable source the user gets a message and no update starts.
        const AppSettingProps& settings = app.state.appSetting.peek();
        if (!hasGeoLiteSource(settings.geoMaxmindAccountId, settings.geoMaxmindLicenseKey,
                              settings.*url))
          return showResultHud(AppStrings::geoLiteNeedSource());
        runUiAction(app.geo.updateGeoResource(resource), /*silent=*/false);
      });
}

}  // namespace

UpdateSettingsPage::UpdateSettingsPage(App& app, UpdateSettingsKind kind)
    : TablePage(kind == UpdateSettingsKind::config ? AppStrings::profiles()
                                                   : AppStrings::modules()) {
  // The last update times below come from app.configs, so it is reloaded on opening. The rows are
  // added without waiting for that, and their lambdas ask for the times later.
  runUiAction(app.configs.reload());
  if (kind == UpdateSettingsKind::config) {
    addSchedule(*this, app.state.appSetting,
                {.keyPrefix = "config_",
                 .usageCategory = "设置",
                 .enabled = &AppSettingProps::configBackgroundUpdate,
                 .remind = &AppSettingProps::configUpdateRemind,
                 .intervalDays = &AppSettingProps::configUpdateIntervalDays,
                 .lastUpdate = [&app] { return app.configs.files()->lastConfigUpdateTime(); }});
  } else {
    addSchedule(*this, app.state.appSetting,
                {.keyPrefix = "module_",
                 .usageCategory = "设置",
                 .enabled = &AppSettingProps::moduleBackgroundUpdate,
                 .remind = &AppSettingProps::moduleUpdateRemind,
                 .intervalDays = &AppSettingProps::moduleUpdateIntervalDays,
                 .lastUpdate = [&app] { return latestModuleUpdate(app.configs.modules().get()); }});
  }
}

GeoLiteDatabasePage::GeoLiteDatabasePage(App& app) : TablePage(AppStrings::geoLite2()) {
  Observable<AppSettingProps>& settings = app.state.appSetting;
  // The last geo update is kept as text in the settings and parsed on each read, unlike the times
  // of profiles and modules, which come from app.configs.
  addSchedule(*this, settings,
              {.keyPrefix = "geo_",
               .usageCategory = "GeoLite2",
               .enabled = &AppSettingProps::geoBackgroundUpdate,
               .remind = &AppSettingProps::geoUpdateRemind,
               .intervalDays = &AppSettingProps::geoUpdateIntervalDays,
               .lastUpdate = [&settings] { return parseOptionalDate(settings->geoLastUpdate); },
               .reportsIntervalOnOpening = true});

  TableSection& account = section("MAXMIND", AppStrings::maxmindCredit());
  account
      .field("geo_account_id", AppStrings::maxmindAccountId(),
             trimmedText(settings.field(&AppSettingProps::geoMaxmindAccountId)),
             {.placeholder = AppStrings::optionalTip(), .maxLength = 128})
      .titleWidth(96);
  account
      .field("geo_license_key", AppStrings::maxmindLicenseKey(),
             trimmedText(settings.field(&AppSettingProps::geoMaxmindLicenseKey)),
             {.placeholder = AppStrings::optionalTip(), .secret = true, .maxLength = 512})
      .titleWidth(96);

  addDatabaseRows(section(AppStrings::geoLite2CountryHeader(), AppStrings::geoLite2Country()), app,
                  "geo_country_", GeoResource::MMDB, &AppSettingProps::geoCountryUrl);
  addDatabaseRows(section(AppStrings::asn(), AppStrings::geoLite2Asn()), app, "geo_asn_",
                  GeoResource::ASN, &AppSettingProps::geoAsnUrl);
}

}  // namespace kestrune::app
