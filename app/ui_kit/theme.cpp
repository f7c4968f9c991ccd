#include "app/ui_kit/theme.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QToolTip>
#include <QWidget>
#include <algorithm>

#include "app/ui_kit/app_style.h"

namespace kestrune::app {
namespace {

constexpr int kSmallestFontPixels = 10;

// Whether every Latin letter has one advance, as in a CJK monospace face too, which as a whole is
// not fixed-pitch.
bool keepsColumns(const QFont& font) {
  const QFontMetricsF metrics(font);
  return metrics.horizontalAdvance('i') == metrics.horizontalAdvance('M');
}

Observable<Theme>& currentTheme() {
  static Observable<Theme> current{Theme()};
  return current;
}

QPalette paletteOf(const Theme& theme) {
  const QColor text = theme.colorOf(ColorKey::textLabelText);
  const QColor cell = theme.colorOf(ColorKey::tableCellBackground);
  QPalette palette(cell, theme.colorOf(ColorKey::tableBackground));
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText,
                    QPalette::ToolTipText, QPalette::HighlightedText}) {
    palette.setColor(role, text);
    palette.setColor(QPalette::Disabled, role, withOpacity(text, 0.35));
  }
  palette.setColor(QPalette::Base, cell);
  palette.setColor(QPalette::ToolTipBase, cell);
  palette.setColor(QPalette::PlaceholderText, theme.colorOf(ColorKey::placeholder));
  palette.setColor(QPalette::Highlight, withOpacity(theme.colorOf(ColorKey::buttonIcon), 0.3));
  palette.setColor(QPalette::Link, kAccentBlue);
  return palette;
}

int pixelsOf(double size) {
  return std::max(kSmallestFontPixels, qRound(size * theme().textScale()));
}

}  // namespace

std::optional<QColor> parseColorHex(const QString& text) {
  const std::optional<QString> canonical = normalizeColorHex(text);
  if (!canonical) return std::nullopt;
  return QColor(*canonical);
}

QString colorToHex(const QColor& color) {
  return color.name(color.alpha() == 255 ? QColor::HexRgb : QColor::HexArgb).toUpper();
}

QColor withOpacity(QColor color, double opacity) {
  color.setAlphaF(static_cast<float>(color.alphaF() * std::clamp(opacity, 0.0, 1.0)));
  return color;
}

QColor mixColors(const QColor& from, const QColor& to, double amount) {
  const auto mix = [amount](int a, int b) { return qRound(a + (b - a) * amount); };
  return {mix(from.red(), to.red()), mix(from.green(), to.green()), mix(from.blue(), to.blue()),
          mix(from.alpha(), to.alpha())};
}

double effectiveTextScale(double userScale) {
  return (qIsNaN(userScale) ? 1 : std::clamp(userScale, 0.8, 1.4)) * 0.86;
}

Theme::Theme(const ColorMap& overrides, bool dark, bool traditionalStyle, double userTextScale)
    : m_dark(dark),
      m_traditional(traditionalStyle),
      m_textScale(effectiveTextScale(userTextScale)) {
  // Unless the user has set them, texts in the light scheme are softer than the table's.
  ColorMap chosen;
  if (!dark) {
    chosen = {{"TextLabelTextColor", "#1C1C1E"},
              {"PlaceholderColor", "#C7C7CC"},
              {"HeaderFooterTextColor", "#8E8E93"},
              {"DetailLabelTextColor", "#8E8E93"}};
  }
  chosen.insert(validColorOverrides(overrides));
  const ColorMap resolved = resolveColorMap(chosen, dark);
  auto color = m_colors.begin();
  for (const QString& key : colorKeys()) *color++ = QColor(resolved[key]);
}

QColor Theme::dialogColor() const {
  return m_dark ? colorOf(ColorKey::hudBackground) : QColor(0xF7F7F7);
}

const Theme& theme() { return currentTheme().get(); }

void setTheme(const Theme& next) {
  installAppStyle();
  QApplication::setPalette(paletteOf(next));
  QToolTip::setPalette(paletteOf(next));
  currentTheme().set(next);
  QApplication::setFont(appFont(15));
  QToolTip::setFont(appFont(14));
  for (QWidget* window : QApplication::topLevelWidgets()) window->update();
}

QFont appFont(double size, QFont::Weight weight) {
  static const QStringList families = {"Inter", QApplication::font().family()};
  QFont font(families, -1, weight);
  font.setPixelSize(pixelsOf(size));
  font.setHintingPreference(QFont::PreferVerticalHinting);
  return font;
}

QFont monospaceFont(double size) {
  QFont font("monospace");
  font.setStyleHint(QFont::Monospace);
  font.setPixelSize(pixelsOf(size));
  // Fontconfig ranks a face that covers the system's language above the generic family, so that
  // in a language that few monospace faces claim, such as Vietnamese, the generic family comes out
  // as a proportional face; the first fixed-pitch Latin face of the system then stands in for it.
  static const QString fixedFamily = [] {
    for (const QString& family : QFontDatabase::families(QFontDatabase::Latin)) {
      if (QFontDatabase::isFixedPitch(family) && keepsColumns(QFont(family))) return family;
    }
    return QString();
  }();
  if (!fixedFamily.isEmpty() && !keepsColumns(font)) font.setFamily(fixedFamily);
  return font;
}

int scaledIconSize() { return qRound(20 * (1 + (theme().textScale() - 1) / 2)); }

}  // namespace kestrune::app
