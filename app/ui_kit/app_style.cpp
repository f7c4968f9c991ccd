/*
 * Adapts Qt's Fusion style to the app's theme. AppStyle answers the hints, measures and primitives
 * it cares about and passes the others on to the base style. Colours are read from theme() at each
 * paint, so nothing here has to be refreshed when they change.
 */
#include "app/ui_kit/app_style.h"

#include <QApplication>
#include <QPainter>
#include <QProxyStyle>
#include <QStyleOption>

#include "app/ui_kit/theme.h"

namespace kestrune::app {
namespace {

class AppStyle final : public QProxyStyle {
 public:
  AppStyle() : QProxyStyle("fusion") {}

  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* result) const override {
    if (hint == SH_ScrollBar_Transient) return true;  // lies over the content
    if (hint == SH_LineEdit_PasswordCharacter) return u'•';
    if (hint == SH_UnderlineShortcut || hint == SH_EtchDisabledText) return false;
    return QProxyStyle::styleHint(hint, option, widget, result);
  }

  int pixelMetric(PixelMetric metric, const QStyleOption* option,
                  const QWidget* widget) const override {
    // Extent and overlap are equal, so a transient bar lies wholly over the content and takes no
    // width from it.
    if (metric == PM_ScrollBarExtent || metric == PM_ScrollView_ScrollBarOverlap) return 12;
    // Room for the one-pixel outline that drawPrimitive() draws for PE_FrameMenu.
    if (metric == PM_MenuPanelWidth) return 1;
    if (metric == PM_ScrollBarSliderMin) return 36;
    if (metric == PM_MenuVMargin || metric == PM_ToolTipLabelFrameWidth) return 4;
    return QProxyStyle::pixelMetric(metric, option, widget);
  }

  QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                         const QWidget* widget) const override {
    const QSize base = QProxyStyle::sizeFromContents(type, option, size, widget);
    // The cast gives null for options of another type. Menu entries become 8 taller, while
    // separators keep their height.
    const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option);
    const bool isAction = item != nullptr && item->menuItemType != QStyleOptionMenuItem::Separator;
    return type == CT_MenuItem && isAction ? base + QSize(0, 8) : base;
  }

  void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
    // A tool tip gets its fill and its outline in one call, so it is in both conditions. A menu
    // gets them in two, as panel and frame. The scroll area's corner is left unpainted.
    if (element == PE_PanelMenu || element == PE_PanelTipLabel) {
      painter->fillRect(option->rect, theme().colorOf(ColorKey::tableCellBackground));
    }
    if (element == PE_FrameMenu || element == PE_PanelTipLabel) {
      painter->setPen(theme().colorOf(ColorKey::tableSeparator));
      // drawRect() with a one-pixel pen covers one pixel more than the rectangle's size, hence the
      // -1.
      painter->drawRect(option->rect.adjusted(0, 0, -1, -1));
    } else if (element != PE_PanelMenu && element != PE_PanelScrollAreaCorner) {
      QProxyStyle::drawPrimitive(element, option, painter, widget);
    }
  }
};

}  // namespace

void installAppStyle() {
  if (dynamic_cast<AppStyle*>(QApplication::style()) != nullptr) return;
  // The application takes ownership of the style.
  QApplication::setStyle(new AppStyle);
  // Text fields would otherwise take the desktop's icons into their menus.
  QApplication::setAttribute(Qt::AA_DontShowIconsInMenus);
}

}  // namespace kestrune::app
