/*
 * Both containers keep one tweened number from 0 to 1 and lay out their children again whenever it
 * changes. In PullDownPanel a drag writes the number directly and its release animates it to one
 * end. In ExpandingSection a flag sets the target, and the widget's own height follows.
 */
#include "app/ui_kit/sliding_views.h"

#include <QEvent>
#include <QScrollBar>

#include "app/ui_kit/gestures.h"
#include "app/ui_kit/pressable.h"
#include "app/ui_kit/stage.h"

namespace kestrune::app {

PullDownPanel::PullDownPanel(QAbstractScrollArea* list, std::function<QWidget*()> makeContent,
                             Flag enabled, Callback onOpened)
    : m_list(list), m_makeContent(std::move(makeContent)), m_onOpened(std::move(onOpened)) {
  list->setParent(this);
  // A panel that shows at all can be dragged either way. A shut one needs a downward drag, the
  // flag on, and the list at its top; otherwise the list keeps the drag.
  const auto begin = [this, enabled](QPoint, int direction) {
    m_wasOpen = m_position.value() >= 0.5;
    return m_position.value() > 0 ||
           (direction > 0 && enabled.get() && m_list->verticalScrollBar()->value() == 0);
  };
  const auto move = [this](double delta) {
    m_position.jumpTo(std::clamp(m_position.value() + delta / std::max(1, height()), 0.0, 1.0));
  };
  handleDrags(this, {Qt::Vertical, begin, move, [this](double velocity) { settle(velocity); }});
}

void PullDownPanel::settle(double velocity) {
  constexpr double kFlingVelocity = 1400;
  // 180 pixels of travel, but at least a quarter of the height: 0.3 at a height of 600, and 0.25
  // at 800, where 180 pixels would be 0.225. Travel counts from the end where the drag began.
  const double threshold = std::max(180.0 / std::max(1, height()), 0.25);
  const bool changes = m_wasOpen ? velocity < -kFlingVelocity || 1 - m_position.value() >= threshold
                                 : velocity > kFlingVelocity || m_position.value() >= threshold;
  const bool opens = changes != m_wasOpen;
  m_position.moveTo(opens ? 1 : 0, 280, Curve::easeOutCubic, opens ? m_onOpened : nullptr);
}

void PullDownPanel::arrange() {
  const int uncovered = qRound(m_position.value() * height());
  if (uncovered > 0 && m_content == nullptr) {
    m_content = m_makeContent();
    m_content->setParent(m_clip);
    m_content->show();
  }
  if (uncovered == 0 && m_content != nullptr) discard(std::exchange(m_content, nullptr));
  if (m_content != nullptr) m_content->setGeometry(rect());
  // The content keeps the full size and the clip cuts it, so it stands still while the list slides
  // down by the uncovered height.
  m_clip->setGeometry(0, 0, width(), uncovered);
  m_list->setGeometry(rect().translated(0, uncovered));
  m_fraction.set(m_position.value());
}

ExpandingSection::ExpandingSection(Flag expanded, QWidget* child) : m_child(child) {
  child->setParent(this);
  expanded.feed(this, [this](bool on) {
    // Time grows with height: 250 ms for a child of 400 pixels, 500 ms for 800 when opening.
    // Closing stops at 350 ms.
    const int duration =
        std::clamp(heightAtWidth(m_child, width()) * 250 / 400, 250, on ? 600 : 350);
    m_share.moveTo(on ? 1 : 0, isVisible() ? duration : 0,
                   on ? Curve::easeInOut : Curve::easeOutCubic);
  });
}

bool ExpandingSection::event(QEvent* event) {
  if (event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest) arrange();
  return QWidget::event(event);
}

// Setting the height causes another Resize and so another call, which finds the same height and
// changes nothing more.
void ExpandingSection::arrange() {
  const int full = heightAtWidth(m_child, width());
  m_child->setGeometry(0, 0, width(), full);
  m_child->setVisible(m_share.value() > 0);
  setFixedHeight(qRound(full * m_share.value()));
}

}  // namespace kestrune::app
