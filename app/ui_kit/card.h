// A filled box with rounded corners. Qt cannot clip children smoothly, so whatever fills a part of
// a card does so through fillInCard(), which keeps to the card's outline.
#pragma once

#include <QPainterPath>
#include <QWidget>

#include "app/ui_kit/theme.h"

namespace kestrune::app {

class Card : public QWidget {
 public:
  explicit Card(Ink fill, double radius, QWidget* parent = nullptr);

  // A card that is one slice of a longer one has square corners where it is cut.
  void setCorners(double radius, bool top = true, bool bottom = true);
  QPainterPath outline() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor m_fill;
  double m_radius;
  bool m_roundTop = true;
  bool m_roundBottom = true;
};

// Fills `area` of `widget`, less what lies outside the nearest card around it.
void fillInCard(QPainter& painter, const QWidget* widget, const QRectF& area, const QColor& color);

// A separator one device pixel thick that ends at `bottom`.
void paintHairline(QPainter& painter, double left, double right, double bottom,
                   const QColor& color = theme().colorOf(ColorKey::tableSeparator));

}  // namespace kestrune::app
