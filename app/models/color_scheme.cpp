/*
 * Keeps the built-in colours in one table and lays the user's overrides over them. Texts from
 * outside pass through normalizeColorHex(), by way of validColorOverrides(), before they are
 * merged or compared, so that equal colours have equal texts. resolveColorMap() yields the full
 * set for display, and colorOverridesFrom() goes the other way and keeps only what differs.
 */
#include "app/models/color_scheme.h"

#include <algorithm>

namespace kestrune::app {
namespace {

struct NamedColor {
  const char* key;
  const char* light;
  const char* dark;
};

// The rows must stand in the order of ColorKey, and their texts must be in canonical form, because
// colorOverridesFrom() compares them as text.
constexpr NamedColor kColors[] = {
    {"NavigationBarColor", "#2473BD", "#1F1F1F"},
    {"NavigationBar2Color", "#4D4D4D", "#000000"},
    {"NavigationBarTextColor", "#FFFFFF", "#FFFFFF"},
    {"NavigationBar2TextColor", "#FFFFFF", "#FFFFFF"},
    {"TabBarColor", "#F4F4F4", "#1F1F1F"},
    {"TabBarBorderColor", "#C6C6C8", "#00000000"},
    {"TabBarSelectedColor", "#2473BD", "#2473BD"},
    {"TabBarUnselectedColor", "#808080", "#B3B3B3"},
    {"TableBackgroundColor", "#F4F4F4", "#000000"},
    {"TableCellBackgroundColor", "#FEFEFE", "#1A1A1A"},
    {"TableCellSelectedBackgroundColor", "#E6E6E6", "#404040"},
    {"TableSeparatorColor", "#DBDBDB", "#333333"},
    {"TextFieldTextColor", "#4D4D4D", "#CCCCCC"},
    {"PlaceholderColor", "#AAAAAA", "#CCCCCC"},
    {"TextLabelTextColor", "#000000", "#FFFFFF"},
    {"DetailLabelTextColor", "#808080", "#CCCCCC"},
    {"TextLabelDeleteColor", "#ED402E", "#ED402E"},
    {"HeaderFooterTextColor", "#808080", "#808080"},
    {"SearchFieldBackgroundColor", "#FFFFFF", "#333333"},
    {"IndicatorColor", "#808080", "#FFFFFF"},
    {"ButtonIconColor", "#2473BD", "#2473BD"},
    {"ButtonNormalColor", "#FFFFFF", "#FFFFFF"},
    {"ButtonNormal2Color", "#CCFFFFFF", "#CCFFFFFF"},
    {"ButtonNormal3Color", "#808080", "#808080"},
    {"ButtonHighlightedColor", "#99FFFFFF", "#99FFFFFF"},
    {"ButtonHighlighted2Color", "#FFFFFF", "#FFFFFF"},
    {"ButtonHighlighted3Color", "#000000", "#000000"},
    {"ButtonDisabledColor", "#80FFFFFF", "#80FFFFFF"},
    {"ButtonDisabled2Color", "#80FFFFFF", "#80FFFFFF"},
    {"PingSuccessTextColor", "#45995E", "#45995E"},
    {"PingTimeoutTextColor", "#CF5747", "#CF5747"},
    {"DefaultDotColor", "#FF9400", "#FF9400"},
    {"HUDBackgroundColor", "#FFFFFF", "#1F1F1F"},
};
// Catches a missing or surplus row, but not two rows in the wrong order.
static_assert(std::size(kColors) == static_cast<size_t>(ColorKey::hudBackground) + 1);

}  // namespace

QStringList colorKeys() {
  QStringList keys;
  for (const NamedColor& color : kColors) keys.append(color.key);
  return keys;
}

std::optional<QString> normalizeColorHex(const QString& text) {
  QString digits = text.trimmed();
  if (digits.startsWith('#')) digits.remove(0, 1);
  const auto isHex = [](QChar c) { return QLatin1String("0123456789abcdefABCDEF").contains(c); };
  // Must come before toUpper(), which can turn one character into several: the ligature "ﬀ" would
  // become two valid digits. Empty text passes here and fails on its length below.
  if (!std::all_of(digits.cbegin(), digits.cend(), isHex)) return std::nullopt;
  digits = digits.toUpper();
  // Each digit is doubled, so "ABC" becomes "AABBCC".
  if (digits.size() == 3)
    digits = QString(2, digits[0]) + QString(2, digits[1]) + QString(2, digits[2]);
  // Full opacity is dropped so that an opaque colour has one form only: "FF123456" becomes
  // "123456". Needs the upper case from above.
  if (digits.size() == 8 && digits.startsWith("FF")) digits.remove(0, 2);
  if (digits.size() != 6 && digits.size() != 8) return std::nullopt;
  return '#' + digits;
}

ColorMap validColorOverrides(const ColorMap& colors) {
  ColorMap valid;
  // Walking the table and not the input leaves unknown keys out. A key that was not given reads as
  // empty text, which is not a valid colour.
  for (const NamedColor& color : kColors) {
    if (const auto text = normalizeColorHex(colors.value(color.key))) valid[color.key] = *text;
  }
  return valid;
}

ColorMap resolveColorMap(const ColorMap& overrides, bool dark) {
  ColorMap all;
  for (const NamedColor& color : kColors) all[color.key] = dark ? color.dark : color.light;
  // Inserted last, so that an override replaces the built-in text of the same key.
  all.insert(validColorOverrides(overrides));
  return all;
}

ColorMap colorOverridesFrom(const ColorMap& colors, bool dark) {
  ColorMap overrides = validColorOverrides(colors);
  for (const NamedColor& color : kColors) {
    // The result depends on the scheme: "#aaaaaa" for PlaceholderColor is dropped in light, where
    // it is the built-in colour, and kept in dark.
    if (overrides.value(color.key) == (dark ? color.dark : color.light))
      overrides.remove(color.key);
  }
  return overrides;
}

}  // namespace kestrune::app
