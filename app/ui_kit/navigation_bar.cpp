/*
 * Lays out the buttons of a page's top bar in three box layouts side by side and paints the rest
 * itself: background, busy line and title. The title text is kept as the widget's accessible name,
 * which painting, measuring and the tooltip read back. A title view suppresses the painted title
 * while it is visible. Buttons and painted text take their colour from foreground(), so a bar
 * colour set by the page turns both white.
 */
#include "app/ui_kit/navigation_bar.h"

#include <QHelpEvent>
#include <QPainter>
#include <QToolTip>

#include "app/ui_kit/card.h"
#include "app/ui_kit/label.h"

namespace kestrune::app {

NavigationBar::NavigationBar(Text title) {
  setObjectName("navigation_bar");
  setFixedHeight(50);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(6, 0, 6, 0);
  layout->setSpacing(0);
  layout->addLayout(m_leading);
  layout->addLayout(m_middle, 1);
  layout->addLayout(m_trailing);
  m_middle->addStretch();
  setTitle(std::move(title));
  m_color.listen(this, [this] { update(); });
}

void NavigationBar::setTitle(Text title) {
  title.feed(this, [this](const QString& text) {
    setAccessibleName(text);
    update();
  });
}

Ink NavigationBar::foreground() const {
  return [this] {
    return m_color.get().isValid() ? kWhite : theme().colorOf(ColorKey::navigationBarText);
  };
}

// The four add methods end here, so buttons on both sides start with the same colour, padding and
// icon size.
PlainButton& NavigationBar::adopt(QBoxLayout* side, PlainButton* button) {
  side->addWidget(button);
  return button->color(foreground()).padding(10).iconSize(scaledIconSize() + 1);
}

PlainButton& NavigationBar::addAction(const QString& key, Live<Icon> icon, const QString& tooltip,
                                      Callback onPress) {
  return adopt(m_trailing, new PlainButton(key, std::move(icon), std::move(onPress)))
      .tooltip(tooltip);
}

PlainButton& NavigationBar::addTextAction(const QString& key, Text label, Callback onPress) {
  return adopt(m_trailing, new PlainButton(key, std::move(label), std::move(onPress))).keepsLabel();
}

PlainButton& NavigationBar::addLeadingAction(const QString& key, Live<Icon> icon,
                                             const QString& tooltip, Callback onPress) {
  return adopt(m_leading, new PlainButton(key, std::move(icon), std::move(onPress)))
      .tooltip(tooltip);
}

PlainButton& NavigationBar::addLeadingTextAction(const QString& key, Text label, Callback onPress) {
  return adopt(m_leading, new PlainButton(key, std::move(label), std::move(onPress))).keepsLabel();
}

void NavigationBar::setTitleView(QWidget* view) {
  m_titleView = view;
  m_middle->addWidget(view, 1, Qt::AlignVCenter);
}

void NavigationBar::setBusy(Flag busy) {
  busy.feed(this, [this](bool on) {
    m_busy = on;
    // The repeat has no end of its own, so jumpTo() is what stops it and its repaints.
    on ? m_busyPhase.repeat(1200) : m_busyPhase.jumpTo(0);
  });
}

void NavigationBar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  fillInCard(painter, this, rect(),
             m_color.peek().isValid() ? m_color.peek() : theme().colorOf(ColorKey::navigationBar));
  const QColor ink = foreground().get();
  if (m_busy) {
    // The line is a third of the bar and starts and ends out of sight, so the loop shows no jump.
    // At width 300 it is 100 long, and its x runs from -100 through 100 at half time to 300.
    const double length = width() / 3.0;
    painter.fillRect(
        QRectF((width() + length) * m_busyPhase.value() - length, height() - 2, length, 2),
        withOpacity(ink, 0.8));
  }
  if (m_titleView != nullptr && m_titleView->isVisible()) return;

  paintLine(painter, titleBox(), accessibleName(), titleFont(), ink);
}

QFont NavigationBar::titleFont() { return appFont(19.77, QFont::Medium); }

// Centred on the bar while there is room, and then pushed aside by the buttons.
QRect NavigationBar::titleBox() const {
  const int left = 10 + m_leading->sizeHint().width();
  const int right = width() - 10 - m_trailing->sizeHint().width();
  const int length = std::max(0, std::min(lineWidth(accessibleName(), titleFont()), right - left));
  // With a bar of 400 and buttons of 50 and 150, left is 60 and right is 240. A title of 100 would
  // be centred at 150 but is pushed to 140; one of 200 is cut to 180 and starts at 60. With no
  // room at all the length is 0 and x stays at left.
  const int x = std::max(left, std::min((width() - length) / 2, right - length));
  return QRect(x, 0, length, height());
}

bool NavigationBar::event(QEvent* event) {
  if (event->type() != QEvent::ToolTip) return QWidget::event(event);
  // A title cut for want of room is whole in the tooltip.
  const auto* help = static_cast<QHelpEvent*>(event);
  const QRect box = titleBox();
  const bool cut = (m_titleView == nullptr || !m_titleView->isVisible()) &&
                   box.width() < lineWidth(accessibleName(), titleFont());
  if (cut && box.contains(help->pos())) {
    QToolTip::showText(help->globalPos(), accessibleName(), this, box);
  } else {
    QToolTip::hideText();
    // Qt offers an ignored tooltip event to the parent widget next.
    event->ignore();
  }
  return true;
}

}  // namespace kestrune::app
