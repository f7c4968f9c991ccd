/*
 * Gives scroll areas bars that paint nothing but a rounded thumb, with an opacity that follows a
 * tween. Each change of the bar's value sets the tween to full and restarts an idle timer, and the
 * end of the timer fades it out. ScrollView puts these bars on itself, and once it has a height
 * limit it answers Qt's height-for-width question from its content.
 */
#include "app/ui_kit/scroll_view.h"

#include <QPainter>
#include <QScrollBar>
#include <QStyleOptionSlider>
#include <QTimer>

#include "app/ui_kit/motion.h"
#include "app/ui_kit/theme.h"

namespace kestrune::app {
namespace {

class AppScrollbar final : public QScrollBar {
 public:
  explicit AppScrollbar(Qt::Orientation orientation) : QScrollBar(orientation) {
    setAttribute(Qt::WA_OpaquePaintEvent, false);
    setContextMenuPolicy(Qt::NoContextMenu);
    m_idle.setSingleShot(true);
    m_idle.setInterval(900);
    connect(&m_idle, &QTimer::timeout, this, [this] { m_presence.moveTo(0, 300, Curve::linear); });
    connect(this, &QScrollBar::valueChanged, this, [this] {
      m_presence.jumpTo(1);
      // Starting a running timer begins its wait again, so the fade comes 900 ms after the last
      // movement, not the first.
      m_idle.start();
    });
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    // Under the pointer or in a drag the tween is ignored: the opacity is 0.55 * 1.5 = 0.825,
    // against 0.55 just after scrolling.
    const double presence = underMouse() || isSliderDown() ? 1.5 : m_presence.value();
    if (presence == 0) return;
    QStyleOptionSlider option;
    initStyleOption(&option);
    QRectF thumb =
        style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, this);
    thumb = orientation() == Qt::Vertical ? QRectF(3, thumb.top() + 2, 6, thumb.height() - 4)
                                          : QRectF(thumb.left() + 2, 3, thumb.width() - 4, 6);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(withOpacity(kSecondaryGrey, 0.55 * presence));
    painter.drawRoundedRect(thumb, 3, 3);
  }

 private:
  QTimer m_idle;
  Tween m_presence{[this] { update(); }};
};

}  // namespace

void useAppScrollbars(QAbstractScrollArea* area) {
  area->setFrameShape(QFrame::NoFrame);
  area->setVerticalScrollBar(new AppScrollbar(Qt::Vertical));
  area->setHorizontalScrollBar(new AppScrollbar(Qt::Horizontal));
  area->viewport()->setAutoFillBackground(false);
}

ScrollView::ScrollView(QWidget* content) {
  useAppScrollbars(this);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setFocusPolicy(Qt::ClickFocus);
  setWidgetResizable(true);
  // An explicit minimum replaces the content's own minimum size hint, which could otherwise keep
  // it wider than the view. It is 1 because Qt takes 0 as unset.
  content->setMinimumWidth(1);
  setWidget(content);
  // This has to follow setWidget(), which turns the filling on.
  content->setAutoFillBackground(false);
  verticalScrollBar()->setSingleStep(24);
}

void ScrollView::fitContent(int limit) {
  m_heightLimit = limit;
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

int ScrollView::heightForWidth(int width) const {
  // QWidget's own answer for "no height for width". With a limit of 300, content of 420 gives 300
  // and content of 200 gives 200.
  if (m_heightLimit == 0) return -1;
  const QWidget* content = widget();
  return std::min(m_heightLimit, content->hasHeightForWidth() ? content->heightForWidth(width)
                                                              : content->sizeHint().height());
}

}  // namespace kestrune::app
