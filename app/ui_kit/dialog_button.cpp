/*
 * Paints one tappable row of a dialog in layers, highlight first, then separators, icon and label,
 * so that the text lies on top.
 */
#include "app/ui_kit/dialog_button.h"

#include <QPainter>

#include "app/ui_kit/card.h"
#include "app/ui_kit/label.h"

namespace kestrune::app {

DialogButton::DialogButton(const QString& key, const QString& label, Callback onTap,
                           DialogButtonStyle style)
    : Pressable(key, std::move(onTap)), m_style(style) {
  setAccessibleName(label);
  setFixedHeight(style.large ? 50 : 44);
}

void DialogButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  paintRowHighlight(painter);
  // One physical pixel in logical units, such as 0.5 where the ratio is 2.
  const double hairline = 1 / devicePixelRatioF();
  if (m_style.lineAbove) paintHairline(painter, 0, width(), hairline);
  if (m_style.lineBefore)
    painter.fillRect(QRectF(0, 0, hairline, height()), theme().colorOf(ColorKey::tableSeparator));
  const QColor color = m_style.destructive ? kDestructiveRed : kAccentBlue;
  paintIcon(painter, m_style.icon, QRect(16, 0, 22, height()), 22, color);
  // 44 clears the icon: 16 before it, 22 for its width and 6 of gap. Both sides get the inset so
  // that the label stays centred in the button.
  const int inset = m_style.icon == Icon::none ? 6 : 44;
  paintLine(painter, rect().adjusted(inset, 0, -inset, 0), accessibleName(),
            appFont(m_style.large ? 19 : 17, m_style.bold ? QFont::DemiBold : QFont::Normal), color,
            Qt::AlignHCenter);
}

}  // namespace kestrune::app
