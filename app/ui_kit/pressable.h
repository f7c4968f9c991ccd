// What reacts to a click, or to Space and Enter when it has the focus. The pressed look is kept for
// at least 60 ms, so that a quick click is seen.
#pragma once

#include <QElapsedTimer>
#include <QWidget>

#include "app/ui_kit/live.h"
#include "app/ui_kit/motion.h"

namespace kestrune::app {

class Pressable : public QWidget {
 public:
  explicit Pressable(const QString& key = {}, Callback onTap = {});

  // Without a callback the control lets presses through to what lies around it.
  void setOnTap(Callback onTap);
  // Ends the press under way without a tap: a drag has taken over.
  void cancelPress();

 protected:
  // 1 while pressed, fading to 0 afterwards.
  double pressedAmount() const { return m_pressedLook.value(); }
  bool isHovered() const { return m_onTap && isEnabled() && underMouse(); }
  // Draws a ring around `area` if the keyboard has brought the focus here.
  void paintFocusRing(QPainter& painter, const QRectF& area, double radius) const;
  // The background of a row: transparent, faint under the pointer, full while pressed.
  void paintRowHighlight(QPainter& painter) const;

  bool event(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void tap();

  Callback m_onTap;
  bool m_pressed = false;
  bool m_focusedByKeyboard = false;
  QElapsedTimer m_sincePress;
  Tween m_pressedLook{[this] { update(); }};
};

// Shows `widget` only while `visible` holds.
void showWhen(QWidget* widget, const Flag& visible);

// Takes a widget off the screen for good. It stops following the state at once, and is deleted when
// the event under way, which may be its own, is over.
void discard(QWidget* widget);

template <typename T>
T* enclosing(const QWidget* widget) {
  for (QWidget* outer = widget->parentWidget(); outer != nullptr; outer = outer->parentWidget()) {
    if (auto* found = dynamic_cast<T*>(outer)) return found;
  }
  return nullptr;
}

}  // namespace kestrune::app
