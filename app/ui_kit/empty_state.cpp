/*
 * Paints the placeholder of an empty page and builds the body that switches between content,
 * placeholder and loading indicator. The view draws a tinted backdrop, a drawing recoloured from
 * the theme and the title, all from its current size, so it keeps no layout of its own.
 * withEmptyState() puts the three widgets in one column and shows one of them at a time according
 * to two flags.
 */
#include "app/ui_kit/empty_state.h"

#include <QPainter>

#include "app/ui_kit/drawn_picture.h"
#include "app/ui_kit/indicators.h"
#include "app/ui_kit/label.h"
#include "app/ui_kit/table_section.h"

namespace kestrune::app {

EmptyStateView::EmptyStateView(const QString& title, EmptyPicture picture) : m_picture(picture) {
  setObjectName("empty_state");
  setAccessibleName(title);
  setMinimumHeight(250);
}

void EmptyStateView::paintEvent(QPaintEvent*) {
  const bool isData = m_picture == EmptyPicture::data;
  const QColor primary = theme().colorOf(ColorKey::buttonIcon);
  const QColor container = mixColors(theme().colorOf(ColorKey::tableBackground), primary,
                                     theme().isDark() ? 0.22 : 0.13);
  // 240 is the whole block: the 200 picture, a gap of 12 and the 28 high title. The block sits
  // above the middle, since 0.375 of the spare height goes on top: 150 of 400 in a view 640 high.
  const QRectF box((width() - 200) / 2, qRound((height() - 240) * 0.375), 200, 200);
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const IndicatorShape backdrop = isData ? IndicatorShape{3, 0.17} : IndicatorShape{4, 0.2};
  const QTransform placement =
      QTransform::fromTranslate(box.center().x(), box.center().y() + (isData ? 6 : 0))
          .rotate(isData ? 0 : 45);
  // With the same shape at both ends and an amount of 0, the outline is that shape itself,
  // unblended.
  painter.fillPath(placement.map(indicatorOutline(backdrop, backdrop, 0, 94)), container);

  // The drawings were made with four placeholder colours, which stand for the theme's.
  const QColor colors[] = {container, primary, theme().colorOf(ColorKey::tableCellBackground),
                           theme().colorOf(ColorKey::tableSeparator)};
  // Asked for in device pixels, 400 at a ratio of 2, and then drawn into the logical box, so it
  // stays sharp on dense screens.
  const QImage drawing = drawnPicture(isData ? ":/pictures/data" : ":/pictures/connection",
                                      qRound(box.width() * devicePixelRatioF()), colors);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.drawImage(box, drawing);

  paintLine(painter, QRect(16, qRound(box.bottom()) + 12, width() - 32, 28), accessibleName(),
            appFont(18, QFont::DemiBold),
            withOpacity(theme().colorOf(ColorKey::textLabelText), 0.8), Qt::AlignHCenter);
}

QWidget* withEmptyState(QWidget* content, EmptyStateView* emptyView, Flag empty, Flag loading) {
  auto* body = new QWidget;
  auto* column = new Column(body);
  auto* indicator = new MorphingIndicator;
  column->addWidget(content, 1);
  column->addWidget(emptyView, 1);
  column->addWidget(indicator, 1, Qt::AlignCenter);
  // Loading wins over empty, so a list that is empty only because it has not arrived yet does not
  // show the placeholder.
  effect(body, [=] {
    indicator->setVisible(loading.get());
    emptyView->setVisible(!loading.get() && empty.get());
    content->setVisible(!loading.get() && !empty.get());
  });
  return body;
}

}  // namespace kestrune::app
