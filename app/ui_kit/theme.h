// The colours and fonts that every control draws with. There is one theme for the process, and it
// is observable: what reads theme() inside an effect or a Live value follows its changes.
#pragma once

#include <QColor>
#include <QFont>
#include <array>
#include <optional>

#include "app/models/color_scheme.h"
#include "app/ui_kit/live.h"

namespace kestrune::app {

// Colours that do not follow the theme.
inline constexpr QColor kAccentBlue(0x24, 0x73, 0xBD);
inline constexpr QColor kDestructiveRed(0xFF, 0x3B, 0x30);
inline constexpr QColor kSuccessGreen(0x34, 0xC7, 0x59);
inline constexpr QColor kWarningOrange(0xFF, 0x9F, 0x0A);
inline constexpr QColor kSecondaryGrey(0x8E, 0x8E, 0x93);
inline constexpr QColor kPlaceholderGrey(0xC7, 0xC7, 0xCC);
inline constexpr QColor kEditorBarColor(0x4C, 0x4C, 0x4C);
inline constexpr QColor kWhite(0xFF, 0xFF, 0xFF);

std::optional<QColor> parseColorHex(const QString& text);
QString colorToHex(const QColor& color);
QColor withOpacity(QColor color, double opacity);
// `from` at 0, `to` at 1.
QColor mixColors(const QColor& from, const QColor& to, double amount);

// The factor that the user's text scale gives to every font size.
double effectiveTextScale(double userScale);

class Theme {
 public:
  explicit Theme(const ColorMap& overrides = {}, bool dark = false, bool traditionalStyle = false,
                 double userTextScale = 1);
  bool operator==(const Theme&) const = default;

  bool isDark() const { return m_dark; }
  // Sections run from edge to edge, with square corners.
  bool isTraditional() const { return m_traditional; }
  double textScale() const { return m_textScale; }

  QColor colorOf(ColorKey key) const { return m_colors[static_cast<size_t>(key)]; }
  // The background of alerts and option sheets.
  QColor dialogColor() const;

 private:
  std::array<QColor, static_cast<size_t>(ColorKey::hudBackground) + 1> m_colors;
  bool m_dark;
  bool m_traditional;
  double m_textScale;
};

const Theme& theme();
// Also restyles the menus and tool tips that Qt draws, and repaints every window.
void setTheme(const Theme& next);

// A colour property: a QColor, a ColorKey or a function.
class Ink : public Live<QColor> {
 public:
  using Live::Live;
  Ink(ColorKey key) : Live([key] { return theme().colorOf(key); }) {}
};

// Sizes are given before the text scale: 17 is the body text.
QFont appFont(double size, QFont::Weight weight = QFont::Normal);
QFont monospaceFont(double size);

// Icons in bars grow at half the rate of the text.
int scaledIconSize();

}  // namespace kestrune::app
