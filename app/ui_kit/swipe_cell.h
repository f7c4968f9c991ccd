// A row with actions behind it. Dragging the row sideways uncovers them, and a right click offers
// the same actions in an option sheet. One row is open at a time.
#pragma once

#include <vector>

#include "app/ui_kit/table_cell.h"

namespace kestrune::app {

struct SwipeAction {
  // The key of its button, and of its row in the option sheet.
  QString key;
  QString label;
  QColor color = kAccentBlue;
  Callback onTap;
};

struct SwipeActions {
  std::vector<SwipeAction> leading;
  std::vector<SwipeAction> trailing;
  Flag enabled = true;
  // Dragging across most of the row runs the last trailing action.
  bool fullSwipe = false;
};

// One red "Delete" on the right, with the key "swipe_delete".
SwipeActions swipeToDelete(Callback onDelete, Flag enabled = true);

class SwipeActionCell : public QWidget, public TableRow {
 public:
  // `content` has a fixed height.
  SwipeActionCell(QWidget* content, SwipeActions actions);

  void closeActions();

  int separatorInset() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void hideEvent(QHideEvent*) override { m_offset.jumpTo(0); }
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  double openOffset(int side) const;
  void makeOpenCell(int side);
  void drag(double delta);
  void settle(double velocity);
  void arrange();

  QWidget* m_content;
  SwipeActions m_actions;
  bool m_enabled = true;
  int m_side = 0;  // 1 while the leading actions show, -1 for the trailing ones
  bool m_closing = false;
  std::vector<QWidget*> m_buttons;
  Pressable* m_cover = nullptr;
  Tween m_offset{[this] { arrange(); }};
};

}  // namespace kestrune::app
