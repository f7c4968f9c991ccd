/*
 * Turns the pointer events of the app's windows into drags for the areas that registered a
 * handler. One event filter remembers the pressed widget, and once the pointer has moved far
 * enough it climbs from there through the parents to the first area that accepts. From then on the
 * moves go to that area instead of the widgets, and the release hands it a final velocity. The
 * filter holds a single press and a single drag, shared by all windows. A press also decides
 * whether a text field loses its focus.
 */
#include "app/ui_kit/gestures.h"

#include <QAbstractSlider>
#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTextEdit>
#include <QWindow>

#include "app/ui_kit/pressable.h"

namespace kestrune::app {
namespace {

// Compared with the Manhattan length, so 5 across and 3 down is already enough.
constexpr double kSlop = 8;
// A pointer that has rested this long has no speed left.
constexpr qint64 kRestMs = 80;
constexpr const char* kKeepsDrags = "keepsDrags";
constexpr const char* kKeepsTextFocus = "keepsTextFocus";

// Ties a handler to its area as a child object: it is found among the widget's children and is
// destroyed with the widget.
struct DragArea final : QObject {
  DragArea(QWidget* area, DragHandler handler) : QObject(area), handler(std::move(handler)) {}
  DragHandler handler;
};

// Sees each window's pointer events before its widgets do.
class PointerWatcher final : public QObject {
 public:
  using QObject::QObject;

  bool eventFilter(QObject* watched, QEvent* event) override {
    const QEvent::Type type = event->type();
    if (!watched->isWindowType() ||
        (type != QEvent::MouseButtonPress && type != QEvent::MouseMove &&
         type != QEvent::MouseButtonRelease)) {
      return false;
    }
    // Only now is the event known to be a pointer's: a window also sees surface, expose and
    // other events here.
    const auto* mouse = static_cast<QMouseEvent*>(event);
    // Presses and releases go on to the widgets. Only a move that belongs to a running drag is
    // swallowed.
    switch (type) {
      case QEvent::MouseButtonPress:
        if (mouse->button() == Qt::LeftButton)
          press(static_cast<QWindow*>(watched), mouse->position());
        return false;
      case QEvent::MouseMove:
        return (mouse->buttons() & Qt::LeftButton) && move(mouse->position());
      case QEvent::MouseButtonRelease:
        if (mouse->button() == Qt::LeftButton) release();
        return false;
      default:
        return false;
    }
  }

 private:
  void press(const QWindow* window, QPointF position) {
    // Ends a drag whose release did not arrive before a new one can start.
    release();
    m_start = m_last = position;
    for (QWidget* top : QApplication::topLevelWidgets()) {
      if (top->windowHandle() != window) continue;
      m_pressed = top->childAt(position.toPoint());
      // Must follow the assignment of m_pressed, because the walk through the parents starts
      // there.
      dropTextFocus(top->focusWidget());
    }
  }

  void dropTextFocus(QWidget* focus) const {
    // Also returns when nothing has the focus, since a null widget is no text input.
    if (!isTextInput(focus)) return;
    for (const QWidget* widget = m_pressed; widget != nullptr; widget = widget->parentWidget()) {
      if (isTextInput(widget) || widget->property(kKeepsTextFocus).toBool()) return;
    }
    focus->clearFocus();
  }

  bool move(QPointF position) {
    // chooseArea() clears m_pressed, so the choice is made once for each press, whether or not an
    // area accepts.
    if (m_pressed && (position - m_start).manhattanLength() >= kSlop)
      chooseArea(position - m_start);
    if (!m_area) return false;
    // m_last stays at the press point until an area is chosen, so the first delta covers the whole
    // way travelled so far and the content catches up with the pointer.
    const QPointF step = position - std::exchange(m_last, position);
    const double delta = m_area->handler.orientation == Qt::Horizontal ? step.x() : step.y();
    // Smoothed over about three frames, since mice report in uneven bursts.
    const auto elapsed = static_cast<double>(m_sinceMove.restart());
    // A weighted mean in which the old speed counts for 48 ms. Steps of 8 pixels every 16 ms give
    // 8000 / 64 = 125 after the first and approach the true 500 pixels a second. The minimum of 1
    // lets two events in the same millisecond count as a short step.
    m_velocity = (m_velocity * 48 + delta * 1000) / (48 + std::max(elapsed, 1.0));
    m_area->handler.move(delta);
    return true;
  }

  void chooseArea(QPointF travel) {
    QWidget* pressed = std::exchange(m_pressed, nullptr);
    // An exact diagonal counts as vertical.
    const bool horizontal = std::abs(travel.x()) > std::abs(travel.y());
    const int direction = (horizontal ? travel.x() : travel.y()) > 0 ? 1 : -1;
    for (QWidget* widget = pressed; widget != nullptr; widget = widget->parentWidget()) {
      // Stops the whole search, so the areas further out do not get the drag either.
      if (isTextInput(widget) || qobject_cast<QAbstractSlider*>(widget) != nullptr ||
          widget->property(kKeepsDrags).toBool()) {
        return;
      }
      for (QObject* child : widget->children()) {
        auto* area = dynamic_cast<DragArea*>(child);
        if (area == nullptr || (area->handler.orientation == Qt::Horizontal) != horizontal)
          continue;
        // The handler is asked about the point of the press, not the present one. A refusal passes
        // the drag on to the next candidate, further out if need be.
        if (!area->handler.begin(widget->mapFrom(widget->window(), m_start.toPoint()), direction))
          continue;
        m_area = area;
        m_velocity = 0;
        m_sinceMove.start();
        // The release will still reach the pressed control, so each pressable from there up to the
        // window is told now to drop its press.
        for (QWidget* held = pressed; held != nullptr; held = held->parentWidget()) {
          if (auto* pressable = dynamic_cast<Pressable*>(held)) pressable->cancelPress();
        }
        return;
      }
    }
  }

  void release() {
    m_pressed = nullptr;
    // The drag is cleared before the handler runs, so no drag is pending while it does.
    if (const DragArea* area = std::exchange(m_area, nullptr)) {
      area->handler.end(m_sinceMove.hasExpired(kRestMs) ? 0 : m_velocity);
    }
  }

  QPointer<QWidget> m_pressed;  // until the drag's direction is known
  QPointer<DragArea> m_area;
  QPointF m_start;
  QPointF m_last;
  double m_velocity = 0;
  QElapsedTimer m_sinceMove;
};

}  // namespace

void handleDrags(QWidget* area, DragHandler handler) {
  // Created on first use and owned by the application. The guarded pointer goes null with it, so a
  // later application object would get a new watcher.
  static QPointer<PointerWatcher> watcher;
  if (!watcher) {
    watcher = new PointerWatcher(qApp);
    qApp->installEventFilter(watcher);
  }
  // A widget may be given several handlers, for instance one for each orientation.
  new DragArea(area, std::move(handler));
}

void keepDrags(QWidget* control) { control->setProperty(kKeepsDrags, true); }

void keepTextFocus(QWidget* control) { control->setProperty(kKeepsTextFocus, true); }

bool isTextInput(const QWidget* widget) {
  return qobject_cast<const QLineEdit*>(widget) != nullptr ||
         qobject_cast<const QPlainTextEdit*>(widget) != nullptr ||
         qobject_cast<const QTextEdit*>(widget) != nullptr;
}

}  // namespace kestrune::app
