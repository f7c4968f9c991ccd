/*
 * Lets a row slide sideways over buttons that share the space it uncovers. One signed offset
 * drives it all: positive shows the leading actions, negative the trailing ones, and each change
 * lays out the row, its buttons and a cover again. A drag first makes the row the open one, then
 * moves the offset, and its release springs to open or shut or runs the full-swipe action. A
 * pointer shared by all cells names the last one swiped, so that the next can close it.
 */
#include "app/ui_kit/swipe_cell.h"

#include <QContextMenuEvent>
#include <QPainter>
#include <QPointer>

#include "app/l10n/app_strings.h"
#include "app/ui_kit/card.h"
#include "app/ui_kit/gestures.h"
#include "app/ui_kit/label.h"
#include "app/ui_kit/option_sheet.h"

namespace kestrune::app {
namespace {

constexpr int kNarrowestAction = 66;
constexpr double kOverdrag = 40;
constexpr double kFlingVelocity = 400;
constexpr double kFullSwipeShare = 0.6;
constexpr Spring kSpring{600, 48.99};

// The QPointer turns null when its cell is deleted, so a removed row is never asked to close.
QPointer<SwipeActionCell>& openCell() {
  static QPointer<SwipeActionCell> cell;
  return cell;
}

class ActionButton final : public Pressable {
 public:
  ActionButton(const SwipeAction& action, Callback onTap)
      : Pressable(action.key, std::move(onTap)), m_color(action.color) {
    setAccessibleName(action.label);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    fillInCard(painter, this, rect(), mixColors(m_color, Qt::black, 0.15 * pressedAmount()));
    painter.setFont(appFont(17));
    painter.setPen(kWhite);
    painter.drawText(rect(), Qt::AlignCenter, accessibleName());
  }

 private:
  QColor m_color;
};

}  // namespace

SwipeActions swipeToDelete(Callback onDelete, Flag enabled) {
  return {
      .trailing = {{"swipe_delete", AppStrings::delete_(), kDestructiveRed, std::move(onDelete)}},
      .enabled = std::move(enabled),
      .fullSwipe = true};
}

SwipeActionCell::SwipeActionCell(QWidget* content, SwipeActions actions)
    : m_content(content), m_actions(std::move(actions)) {
  content->setParent(this);
  m_actions.enabled.feed(this, [this](bool enabled) {
    m_enabled = enabled;
    if (!enabled) closeActions();
  });
  setFixedHeight(content->minimumHeight());
  handleDrags(this, {.begin =
                         [this](QPoint, int direction) {
                           // At rest the drag's direction picks the side. An open row keeps its
                           // side, so that dragging it back closes it and does not switch to the
                           // other actions.
                           const int side = std::abs(m_offset.value()) < 0.5 ? direction : m_side;
                           // An offset of 0 means that this side has no actions.
                           if (!m_enabled || openOffset(side) == 0) return false;
                           makeOpenCell(side);
                           m_closing = false;
                           return true;
                         },
                     .move = [this](double delta) { drag(delta); },
                     .end = [this](double velocity) { settle(velocity); }});
}

int SwipeActionCell::separatorInset() const {
  const auto* row = dynamic_cast<const TableRow*>(m_content);
  return row != nullptr ? row->separatorInset() : 16;
}

// All buttons are as wide as the widest label needs. Two trailing actions with labels of 30 and 70
// pixels get 70 + 16 = 86 each, so the result is -172. A lone label of 30 gets the minimum of 66.
double SwipeActionCell::openOffset(int side) const {
  const std::vector<SwipeAction>& actions = side > 0 ? m_actions.leading : m_actions.trailing;
  int each = kNarrowestAction;
  for (const SwipeAction& action : actions)
    each = std::max(each, lineWidth(action.label, appFont(17)) + 16);
  return static_cast<double>(side * each * std::ssize(actions));
}

// The buttons exist only from the first swipe on: most rows are never swiped.
void SwipeActionCell::makeOpenCell(int side) {
  if (openCell() && openCell() != this) openCell()->closeActions();
  openCell() = this;
  // Another swipe to the same side reuses the buttons. The other side needs new ones.
  if (side == m_side) return;
  m_side = side;
  for (QWidget* button : std::exchange(m_buttons, {})) discard(button);
  for (const SwipeAction& action : side > 0 ? m_actions.leading : m_actions.trailing) {
    m_buttons.push_back(new ActionButton(action, [this, onTap = action.onTap] {
      // The buttons stay in view while the row closes: a second click is not a second press.
      if (m_closing) return;
      closeActions();
      onTap();
    }));
    m_buttons.back()->setParent(this);
  }
  if (m_cover != nullptr) return;
  // Lies over the moved content while the row is open, so a click there closes the row and does
  // not press the content. One cover serves both sides.
  m_cover = new Pressable({}, [this] { closeActions(); });
  m_cover->setFocusPolicy(Qt::NoFocus);
  m_cover->setParent(this);
}

void SwipeActionCell::drag(double delta) {
  // With a full swipe the row can follow the pointer across its whole width, otherwise 40 pixels
  // past its buttons.
  const double reach =
      m_side < 0 && m_actions.fullSwipe ? width() : std::abs(openOffset(m_side)) + kOverdrag;
  // Multiplying by the side makes one clamp serve both directions. On side -1, an offset of -50
  // and a delta of -30 give 80 inside the clamp and -80 after it. Dragging back stops at 0.
  m_offset.jumpTo(m_side * std::clamp(m_side * (m_offset.value() + delta), 0.0, reach));
}

void SwipeActionCell::settle(double velocity) {
  const double travelled = std::abs(m_offset.value());
  // In a row of 400 pixels this takes more than 240. back() needs an action to exist, which holds
  // because begin refuses a side that has none.
  if (m_side < 0 && m_actions.fullSwipe && travelled > kFullSwipeShare * width()) {
    closeActions();  // the owner may ask first, and the row may stay
    return m_actions.trailing.back().onTap();
  }
  // Opens past half the buttons' width, or after a fast release outwards. The side's sign makes
  // outward speed positive on both sides.
  const bool opens =
      travelled > std::abs(openOffset(m_side)) / 2 || m_side * velocity > kFlingVelocity;
  m_closing = !opens;
  m_offset.springTo(opens ? openOffset(m_side) : 0, kSpring, velocity);
}

void SwipeActionCell::closeActions() {
  if (m_offset.value() == 0) return;
  m_closing = true;
  m_offset.springTo(0, kSpring);
}

void SwipeActionCell::arrange() {
  // A spring may swing past its rest. Cutting at 0 keeps the row from moving to the side that has
  // no buttons.
  const int uncovered = std::max(0, qRound(m_side * m_offset.value()));
  m_content->setGeometry(rect().translated(m_side * uncovered, 0));
  const int start = m_side > 0 ? 0 : width() - uncovered;
  const int count = static_cast<int>(m_buttons.size());
  for (int i = 0; i < count; ++i) {
    // Both edges come from the same division, so rounding leaves no gap: 100 pixels for three
    // buttons become 33, 33 and 34.
    const int left = uncovered * i / count;
    m_buttons[i]->setGeometry(start + left, 0, uncovered * (i + 1) / count - left, height());
    m_buttons[i]->setVisible(uncovered > 0);
  }
  if (m_cover == nullptr) return;
  m_cover->setGeometry(m_content->geometry());
  m_cover->setVisible(uncovered > 0);
}

void SwipeActionCell::resizeEvent(QResizeEvent*) { arrange(); }

void SwipeActionCell::contextMenuEvent(QContextMenuEvent* event) {
  std::vector<MenuAction> options;
  for (const auto* actions : {&m_actions.leading, &m_actions.trailing}) {
    for (const SwipeAction& action : *actions) {
      // These run the actions directly, without opening the row. The colour alone decides whether
      // an option is marked as destructive.
      options.push_back({.key = action.key,
                         .label = action.label,
                         .onChosen = action.onTap,
                         .destructive = action.color == kDestructiveRed});
    }
  }
  // An ignored event goes on to the parent widget, which may have a menu of its own.
  if (!m_enabled || options.empty()) return event->ignore();
  showOptionSheet(this, std::move(options), {.header = m_content->accessibleName()});
}

}  // namespace kestrune::app
