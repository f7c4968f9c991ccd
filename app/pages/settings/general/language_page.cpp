/*
 * Builds a checkable row for each offered locale, where no locale stands for the default. A tap on
 * another row asks whether the open pages may be left, and only on a yes stores the locale and
 * goes home.
 */
#include "app/pages/settings/general/language_page.h"

#include "app/l10n/languages.h"
#include "app/pages/settings/general/return_home.h"
#include "app/shell/app.h"
#include "app/ui_kit/ui_kit.h"

namespace kestrune::app {

QString languageLabelOf(const std::optional<QString>& locale) {
  return locale ? AppStrings::lookup(*locale) : AppStrings::defaultText();
}

LanguagePage::LanguagePage(App& app) : TablePage(AppStrings::language()) {
  const auto stored = app.state.appSetting.field(&AppSettingProps::locale);
  const std::optional<QString> choices[] = {std::nullopt, "en", "zh_CN", "zh_TW",
                                            "ja",         "ko", "vi",    "ru"};
  TableSection& rows = section();
  for (const std::optional<QString>& locale : choices) {
    const QString name = locale.value_or("default");
    rows.row("language_" + name, languageLabelOf(locale))
        .checked([=] {
          // Both sides are parsed first, so two spellings that parse to the same tag check the
          // same row. No locale is compared as an empty text.
          return parseLocaleTag(stored.get().value_or("")) == parseLocaleTag(locale.value_or(""));
        })
        .reports("设置", "修改语言-" + name)
        .onTap([this, &app, stored, locale] {
          // Nothing is rebuilt when the stored locale is picked again, so no question is asked.
          if (app.state.appSetting.peek().locale == locale) return returnHome(app);
          // A new language rebuilds every page, and with them what the user has not saved.
          mayLeavePagesUnder(window()).then(this, [&app, stored, locale](bool allowed) {
            if (!allowed) return;
            stored.set(locale);
            returnHome(app);
          });
        });
  }
}

}  // namespace kestrune::app
