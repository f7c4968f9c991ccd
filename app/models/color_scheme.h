// The app's 33 named colours as texts: the built-in light and dark schemes, and the user's
// overrides. A colour text is "#RRGGBB" when opaque and "#AARRGGBB" otherwise, in upper case.
#pragma once

#include <QMap>
#include <QString>
#include <QStringList>
#include <optional>

namespace kestrune::app {

// In the order of colorKeys().
enum class ColorKey {
  navigationBar,
  navigationBar2,
  navigationBarText,
  navigationBar2Text,
  tabBar,
  tabBarBorder,
  tabBarSelected,
  tabBarUnselected,
  tableBackground,
  tableCellBackground,
  tableCellSelectedBackground,
  tableSeparator,
  textFieldText,
  placeholder,
  textLabelText,
  detailLabelText,
  textLabelDelete,
  headerFooterText,
  searchFieldBackground,
  indicator,
  buttonIcon,
  buttonNormal,
  buttonNormal2,
  buttonNormal3,
  buttonHighlighted,
  buttonHighlighted2,
  buttonHighlighted3,
  buttonDisabled,
  buttonDisabled2,
  pingSuccessText,
  pingTimeoutText,
  defaultDot,
  hudBackground,
};

using ColorMap = QMap<QString, QString>;

// The names under which colours are stored, from "NavigationBarColor" to "HUDBackgroundColor".
QStringList colorKeys();

// The canonical form of 3, 6 or 8 hexadecimal digits, with or without a number sign.
std::optional<QString> normalizeColorHex(const QString& text);

// The entries that have a known key and a valid text, in canonical form.
ColorMap validColorOverrides(const ColorMap& colors);

// All 33 colours: the built-in scheme with the valid overrides laid over it.
ColorMap resolveColorMap(const ColorMap& overrides, bool dark);

// The valid entries that differ from the built-in scheme.
ColorMap colorOverridesFrom(const ColorMap& colors, bool dark);

}  // namespace kestrune::app
