/*
 * Turns mouse and key events into calls of one callback and paints the feedback for them. A left
 * press sets m_pressedLook to 1; a release inside the widget taps, while the look fades on a timer
 * of its own. Leaving the rectangle with the button down ends the press, and the later release
 * then finds m_pressed false and is ignored. Keys go straight to tap() without the pressed look.
 */
#include "app/ui_kit/pressable.h"

#include <QKeyEvent>
#include <QPainter>
#include <QTimer>

#include "app/ui_kit/card.h"

namespace kestrune::app {
namespace {

constexpr qint64 kShortestPressMs = 60;
constexpr int kReleaseFadeMs = 80;

}  // namespace

Pressable::Pressable(const QString& key, Callback onTap) {
  setObjectName(key);
  setOnTap(std::move(onTap));
}

void Pressable::setOnTap(Callback onTap) {
  m_onTap = std::move(onTap);
  setFocusPolicy(m_onTap ? Qt::TabFocus : Qt::NoFocus);
  if (m_onTap) {
    setCursor(Qt::PointingHandCursor);
  } else {
    unsetCursor();
  }
}

void Pressable::cancelPress() {
  m_pressed = false;
  m_pressedLook.jumpTo(0);
}

void Pressable::paintFocusRing(QPainter& painter, const QRectF& area, double radius) const {
  if (!hasFocus() || !m_focusedByKeyboard) return;
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(QColor(0x6C, 0xB2, 0xF5), 2));
  painter.setBrush(Qt::NoBrush);
  // The pen is 2 wide and centred on the path, so an inset of 1 keeps the whole stroke inside the
  // area.
  painter.drawRoundedRect(area.adjusted(1, 1, -1, -1), radius, radius);
  painter.restore();
}

void Pressable::paintRowHighlight(QPainter& painter) const {
  // The hover value is a floor: under the pointer, a fading press stops at 0.35 instead of 0.
  const double strength = std::max(pressedAmount(), isHovered() ? 0.35 : 0);
  if (strength > 0) {
    fillInCard(painter, this, rect(),
               withOpacity(theme().colorOf(ColorKey::tableCellSelectedBackground), strength));
  }
  paintFocusRing(painter, rect(), 9);
}

bool Pressable::event(QEvent* event) {
  if (event->type() == QEvent::FocusIn) {
    m_focusedByKeyboard = window()->testAttribute(Qt::WA_KeyboardFocusChange);
  }
  // Qt tells a hidden widget nothing when the pointer leaves.
  if (event->type() == QEvent::Hide) setAttribute(Qt::WA_UnderMouse, false);
  if (m_onTap && (event->type() == QEvent::Enter || event->type() == QEvent::Leave)) update();
  return QWidget::event(event);
}

void Pressable::mousePressEvent(QMouseEvent* event) {
  if (!m_onTap || event->button() != Qt::LeftButton) return event->ignore();
  m_pressed = true;
  m_sincePress.start();
  m_pressedLook.jumpTo(1);
}

void Pressable::mouseMoveEvent(QMouseEvent* event) {
  if (!m_pressed) return event->ignore();
  if (!rect().contains(event->position().toPoint())) cancelPress();
}

void Pressable::mouseReleaseEvent(QMouseEvent* event) {
  if (!m_pressed || event->button() != Qt::LeftButton) return event->ignore();
  m_pressed = false;
  // A release after 20 ms leaves 40 ms to wait before the fade; after 60 ms or more the wait is 0.
  const auto rest =
      static_cast<int>(std::max<qint64>(0, kShortestPressMs - m_sincePress.elapsed()));
  QTimer::singleShot(animationsEnabled() ? rest : 0, this, [this] {
    // A new press may have begun during the wait, and it keeps its full look.
    if (!m_pressed) m_pressedLook.moveTo(0, kReleaseFadeMs, Curve::linear);
  });
  // The tap comes last, so nothing here touches the widget after the callback has run.
  if (rect().contains(event->position().toPoint())) tap();
}

void Pressable::keyPressEvent(QKeyEvent* event) {
  const int key = event->key();
  if (key != Qt::Key_Space && key != Qt::Key_Return && key != Qt::Key_Enter) return event->ignore();
  if (!event->isAutoRepeat()) tap();
}

void Pressable::tap() {
  // A copy, since the callback may replace itself.
  if (const Callback onTap = m_onTap) onTap();
}

void showWhen(QWidget* widget, const Flag& visible) {
  visible.feed(widget, [widget](bool on) {
    // Showing a widget that has no parent yet would make it a window.
    if (!on || widget->parentWidget() != nullptr) return widget->setVisible(on);
    // Clears the mark of an earlier explicit hide, which would keep the widget hidden when a
    // parent given to it later is shown.
    widget->setAttribute(Qt::WA_WState_ExplicitShowHide, false);
  });
}

void discard(QWidget* widget) {
  endEffectsUnder(widget);
  // Otherwise Qt would pass the focus to whichever control comes next.
  if (QWidget* focus = widget->focusWidget()) focus->clearFocus();
  widget->hide();
  widget->deleteLater();
}

}  // namespace kestrune::app
