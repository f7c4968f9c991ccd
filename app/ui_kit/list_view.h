// A long list in the look of a table. Its model is a vector of small items; an item's `build` makes
// its row only while that is in view, so thousands of entries cost no more than a screenful.
//
//   list->setItems([this] {
//     std::vector<ListItem> items{ListItem::gap("top")};
//     for (const Entry& entry : m_entries.get()) {
//       items.push_back({.key = entry.id, .build = [entry] { return new TableCell(entry.id,
//       entry.name); }});
//     }
//     return items;
//   });
#pragma once

#include <QAbstractScrollArea>
#include <QHash>
#include <vector>

#include "app/ui_kit/live.h"
#include "app/ui_kit/reorder.h"

namespace kestrune::app {

struct ListItem {
  // A height for the few items that size themselves, such as wrapping texts. They always exist.
  static constexpr int kMeasured = -1;

  static ListItem gap(const QString& key, int height = 20);
  static ListItem header(const QString& key, const QString& text, int height = 44);
  static ListItem footer(const QString& key, const QString& text,
                         Qt::Alignment alignment = Qt::AlignLeft);
  // Any widget outside the cards, such as a whole TableSection.
  static ListItem measured(const QString& key, std::function<QWidget*()> build);

  // Unique in the list. A row stays, and the view keeps its place, across updates that keep the
  // key.
  QString key;
  std::function<QWidget*()> build;
  int height = 44;
  // A row is built anew when this changes; say, a hash of what `build` captured.
  size_t revision = 0;
  // Neighbours that are on a card share it, with separators between them.
  bool onCard = true;
  // A draggable entry starts here, and runs up to the next one or the next measured item.
  bool startsEntry = false;
};

// The key of an item numbered among thousands: the prefix and the number, which is not negative,
// made in one allocation rather than three.
QString numberedKey(const QString& prefix, qsizetype number);

class ListView : public QAbstractScrollArea, public ReorderArea {
 public:
  explicit ListView(const QString& key = {});

  // Calls `items` now, and again whenever something that it read has changed.
  void setItems(std::function<std::vector<ListItem>()> items);
  void onReorder(ReorderCallback callback) { m_onReorder = std::move(callback); }

  // Brings the item to the top of the view, as far as the list's length allows.
  bool scrollTo(const QString& key);

  std::vector<int> entryEdges() const override;
  void moveEntry(int from, int to) override;

 protected:
  bool viewportEvent(QEvent* event) override;
  void scrollContentsBy(int dx, int dy) override;

 private:
  class Slot;

  void replaceItems(std::vector<ListItem> items);
  void measure();
  void arrange();
  Slot* slotFor(const ListItem& item);
  size_t indexAt(int offset) const;

  std::vector<ListItem> m_items;
  std::vector<int> m_tops;  // of each item, and then the end of the last
  QHash<QString, Slot*> m_slots;
  ReorderCallback m_onReorder;
};

}  // namespace kestrune::app
