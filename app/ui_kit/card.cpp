/*
 * Keeps a card and the fills its descendants lay over it to one shape, rebuilt from the card's
 * current size at each use, so that both end on the same curve.
 */
#include "app/ui_kit/card.h"

#include <QPainter>

namespace kestrune::app {

Card::Card(Ink fill, double radius, QWidget* parent) : QWidget(parent), m_radius(radius) {
  fill.feed(this, [this](const QColor& color) {
    m_fill = color;
    update();
  });
}

void Card::setCorners(double radius, bool top, bool bottom) {
  if (radius == m_radius && top == m_roundTop && bottom == m_roundBottom) return;
  m_radius = radius;
  m_roundTop = top;
  m_roundBottom = bottom;
  update();
}

QPainterPath Card::outline() const {
  QPainterPath path;
  // A square end is pushed out by the radius, so that its rounded corners fall beyond the widget,
  // where nothing is painted. A card 100 high with radius 10 and only its top round gets a box 110
  // high.
  const QRectF box =
      QRectF(rect()).adjusted(0, m_roundTop ? 0 : -m_radius, 0, m_roundBottom ? 0 : m_radius);
  path.addRoundedRect(box, m_radius, m_radius);
  return path;
}

void Card::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  if (m_radius == 0 || (!m_roundTop && !m_roundBottom)) return painter.fillRect(rect(), m_fill);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.fillPath(outline(), m_fill);
}

void fillInCard(QPainter& painter, const QWidget* widget, const QRectF& area, const QColor& color) {
  // The search starts at the parent, so a card passed as `widget` is not held to its own outline.
  for (const QWidget* outer = widget->parentWidget(); outer != nullptr;
       outer = outer->parentWidget()) {
    const auto* card = dynamic_cast<const Card*>(outer);
    if (card == nullptr) continue;
    painter.save();
    painter.setClipRect(area, Qt::IntersectClip);
    painter.setRenderHint(QPainter::Antialiasing);
    // The outline is in the card's coordinates and the painter in the widget's, hence the shift
    // back by the widget's position in the card.
    painter.fillPath(card->outline().translated(-widget->mapTo(card, QPoint())), color);
    painter.restore();
    return;
  }
  painter.fillRect(area, color);
}

void paintHairline(QPainter& painter, double left, double right, double bottom,
                   const QColor& color) {
  const double thickness = 1 / painter.device()->devicePixelRatioF();
  painter.fillRect(QRectF(left, bottom - thickness, right - left, thickness), color);
}

}  // namespace kestrune::app
