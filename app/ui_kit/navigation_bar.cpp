#include "app/ui_kit/navigation_bar.h"

#include <QPainter>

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
    on ? m_busyPhase.repeat(1200) : m_busyPhase.jumpTo(0);
  });
}

void NavigationBar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  fillInCard(painter, this, rect(),
             m_color.peek().isValid() ? m_color.peek() : theme().colorOf(ColorKey::navigationBar));
  const QColor ink = foreground().get();
  if (m_busy) {
    const double length = width() / 3.0;
    painter.fillRect(
        QRectF((width() + length) * m_busyPhase.value() - length, height() - 2, length, 2),
        withOpacity(ink, 0.8));
  }
  if (m_titleView != nullptr && m_titleView->isVisible()) return;

  // Centred on the bar while there is room, and then pushed aside by the buttons.
  const QFont font = appFont(19.77, QFont::Medium);
  const int left = 10 + m_leading->sizeHint().width();
  const int right = width() - 10 - m_trailing->sizeHint().width();
  const int length = std::max(0, std::min(lineWidth(accessibleName(), font), right - left));
  const int x = std::max(left, std::min((width() - length) / 2, right - length));
  paintLine(painter, QRect(x, 0, length, height()), accessibleName(), font, ink);
}

}  // namespace kestrune::app
