/*
 * Builds the page for the theme mode, the traditional style and the colours. The settings keep
 * colours as overrides: resolveColorMap turns them into the full set for light or dark, and
 * colorOverridesFrom goes the other way before they are stored. A choice of mode or style is
 * stored at once and leads to the home page, while the colour editor holds its changes until they
 * are saved.
 */
#include "app/pages/settings/general/appearance_page.h"

#include <QUrl>

#include "app/models/usage_events.h"
#include "app/pages/settings/general/return_home.h"
#include "app/shell/app.h"
#include "app/ui_kit/color_picker.h"
#include "app/ui_kit/sharing.h"
#include "app/ui_kit/ui_kit.h"

namespace kestrune::app {
namespace {

// Edits its own copy of the overrides, m_overrides. The rows read and write that copy, and only
// the save action passes it to the settings, so leaving the page without saving drops the changes.
class ColorEditorPage : public TablePage {
 public:
  explicit ColorEditorPage(Binding<ColorMap> stored)
      : TablePage(AppStrings::color()), m_overrides(stored.get()) {
    using enum ColorKey;
    constexpr ColorKey kGroupStarts[] = {navigationBar, tabBar,     tableBackground,
                                         textLabelText, buttonIcon, pingSuccessText};
    TableSection* group = nullptr;
    int index = 0;
    for (const QString& key : colorKeys()) {
      // The index counts along colorKeys() and is cast to a ColorKey, so the keys must come in the
      // order of the enum. The first key must also be a group start, since group is null until one
      // is met.
      if (std::ranges::count(kGroupStarts, static_cast<ColorKey>(index++)) > 0) group = &section();
      group->add(colorSettingRow(
          key, {[this, key] { return effectiveColorMap().value(key); },
                [this, key](const QString& text) { applyAppearanceColor(key, text); }}));
    }
    addSaveAction([this, stored] {
      // A colour that is still being typed counts once its field is left.
      if (QWidget* field = focusWidget()) field->clearFocus();
      reportUsageEvent("外观", "保存颜色设置");
      stored.set(colorOverridesFrom(m_overrides.peek(), theme().isDark()));
      close();
    });
  }

 private:
  ColorMap effectiveColorMap() const {
    return resolveColorMap(m_overrides.get(), theme().isDark());
  }

  void applyAppearanceColor(const QString& key, const QString& text) {
    // Starts from the full set of colours, changes one and reduces the set to overrides again, for
    // the mode in use at that moment.
    ColorMap colors = effectiveColorMap();
    colors[key] = text;
    m_overrides.set(colorOverridesFrom(colors, theme().isDark()));
  }

  Observable<ColorMap> m_overrides;
};

QString themeModeLabel(AppThemeMode mode) {
  if (mode == AppThemeMode::system) return AppStrings::defaultText();
  return mode == AppThemeMode::light ? AppStrings::light() : AppStrings::dark();
}

// A setting whose every choice ends on the home page, with a toast.
template <typename T>
Binding<T> shownAtHome(App& app, T ThemeProps::*member) {
  const Binding<T> stored = app.state.themeSetting.field(member);
  return {[stored] { return stored.get(); },
          [&app, stored](T value) {
            // Stored before leaving, since the value is already final: there is no further step to
            // confirm it.
            stored.set(value);
            returnHome(app);
            showSuccessHudDelayed(AppStrings::success());
          }};
}

Page* themeModePage(App& app) {
  std::vector<Choice<AppThemeMode>> choices;
  for (const AppThemeMode mode : {AppThemeMode::system, AppThemeMode::light, AppThemeMode::dark})
    choices.push_back({mode, themeModeLabel(mode), themeModeLabel(mode), enumName(mode)});
  return choicePage(
      AppStrings::appearance(), choices, shownAtHome(app, &ThemeProps::themeMode),
      {.keyPrefix = "appearance_mode_", .usageCategory = "外观", .usageAction = "选择主题模式"});
}

}  // namespace

QString buildColorSchemeLink(const ColorMap& overrides, bool dark) {
  const ColorMap colors = resolveColorMap(overrides, dark);
  QString link = "kestrune://color?";
  // Encoding matters because a bare # would start the fragment of the URL: #FF0000 becomes
  // %23FF0000. Each pair ends in &, so the version can follow without a check.
  for (const QString& key : colorKeys())
    link += key + '=' + QString::fromLatin1(QUrl::toPercentEncoding(colors[key])) + '&';
  return link + "v=1.0";
}

AppearancePage::AppearancePage(App& app) : TablePage(AppStrings::appearance()) {
  section()
      .row("appearance_mode", AppStrings::appearance())
      .detail([&app] { return themeModeLabel(app.state.themeSetting->themeMode); })
      .opens([&app] { return themeModePage(app); });
  section()
      .toggle("appearance_traditional_switch", AppStrings::traditionalStyle(),
              shownAtHome(app, &ThemeProps::traditionalStyle))
      .reports("外观", "传统样式");

  const Binding<ColorMap> colors = app.state.themeSetting.field(&ThemeProps::colors);
  TableSection& rows = section(AppStrings::color());
  rows.row("appearance_color", AppStrings::color()).opens([colors] {
    return new ColorEditorPage(colors);
  });
  rows.row("appearance_reset_color", AppStrings::resetColor())
      .chevron()
      .reports("外观", "重置颜色")
      .onTap([this, colors] {
        // The page is the context of the continuation, so an answer that comes after the page is
        // gone changes nothing. Storing an empty map drops all the overrides.
        showAlert(AppStrings::resetTip(), {.title = AppStrings::resetColor()})
            .then(this, [colors](bool confirmed) {
              if (confirmed) colors.set({});
            });
      });
  rows.row("appearance_copy_url", AppStrings::copyUrl())
      .chevron()
      .reports("外观", "复制主题链接")
      .onTap([colors] {
        // The colours are resolved for the mode in use, so a link copied in dark mode carries the
        // dark set.
        copyToClipboard(buildColorSchemeLink(colors.get(), theme().isDark()));
        showSuccessHud(AppStrings::copied());
      });
}

}  // namespace kestrune::app
