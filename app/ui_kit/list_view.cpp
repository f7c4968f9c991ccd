/*
 * Shows a vector of items while building widgets for few of them. setItems() runs the caller's
 * function and gives the result to replaceItems(), which carries over slots whose key and revision
 * are unchanged. measure() then adds up the heights into m_tops and sets the scroll range, and
 * arrange() builds, places and discards slots by the scroll position. Resizing comes in through
 * measure() and scrolling through arrange(). m_tops has one entry more than m_items, except while
 * it is empty, which tells arrange() to wait.
 */
#include "app/ui_kit/list_view.h"

#include <QApplication>
#include <QEvent>
#include <QPainter>
#include <QScrollBar>
#include <algorithm>

#include "app/ui_kit/card.h"
#include "app/ui_kit/label.h"
#include "app/ui_kit/scroll_view.h"
#include "app/ui_kit/table_section.h"

namespace kestrune::app {
namespace {

constexpr int kBottomGap = 24;

}  // namespace

// Holds one item's row, on its slice of a card.
class ListView::Slot final : public Card {
 public:
  Slot(const ListItem& item, QWidget* viewport)
      : Card(item.onCard ? Ink(ColorKey::tableCellBackground) : Ink(QColor(Qt::transparent)), 0,
             viewport),
        revision(item.revision),
        m_row(item.build()) {
    (new Column(this))->addWidget(m_row);
    layout()->setSizeConstraint(QLayout::SetNoConstraint);
  }

  void setSeparated(bool separated) {
    if (std::exchange(m_separated, separated) != separated) update();
  }

  int heightAt(int width) const {
    return hasHeightForWidth() ? heightForWidth(width) : sizeHint().height();
  }

  const size_t revision;
  size_t index = 0;

 protected:
  void paintEvent(QPaintEvent* event) override {
    Card::paintEvent(event);
    if (!m_separated) return;
    QPainter painter(this);
    paintHairline(painter, separatorInsetOf(m_row), width(), height());
  }

 private:
  QWidget* m_row;
  bool m_separated = false;
};

ListItem ListItem::gap(const QString& key, int height) {
  return {.key = key, .height = height, .onCard = false};
}

ListItem ListItem::header(const QString& key, const QString& text, int height) {
  const auto build = [=] {
    auto* label = new Label(
        text,
        {.size = 13, .color = ColorKey::headerFooterText, .margins = {16, height - 26, 16, 4}});
    label->setFixedHeight(height);
    return label;
  };
  return {.key = key, .build = build, .height = height, .revision = qHash(text), .onCard = false};
}

ListItem ListItem::footer(const QString& key, const QString& text, Qt::Alignment alignment) {
  ListItem item = measured(key, [=] {
    return new Label(text, {.size = 13,
                            .color = ColorKey::headerFooterText,
                            .alignment = alignment,
                            .wrap = true,
                            .margins = {16, 6, 16, 0}});
  });
  item.revision = qHash(text);
  return item;
}

ListItem ListItem::measured(const QString& key, std::function<QWidget*()> build) {
  return {.key = key, .build = std::move(build), .height = kMeasured, .onCard = false};
}

// For "row" and 120 there are 3 digits and 6 characters, and the second loop writes 0, 2 and 1
// backwards from the end. It counts digits, so a number of 0 still gives "0".
QString numberedKey(const QString& prefix, qsizetype number) {
  qsizetype digits = 1;
  for (qsizetype rest = number; rest >= 10; rest /= 10) ++digits;
  QString key(prefix.size() + digits, Qt::Uninitialized);
  QChar* end = std::copy(prefix.begin(), prefix.end(), key.data()) + digits;
  for (qsizetype rest = number; digits-- > 0; rest /= 10)
    *--end = QChar(static_cast<char16_t>(u'0' + rest % 10));
  return key;
}

ListView::ListView(const QString& key) : m_tops{0} {
  setObjectName(key);
  useAppScrollbars(this);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setFocusPolicy(Qt::ClickFocus);
  verticalScrollBar()->setSingleStep(24);
  listen(
      this, [] { return theme(); }, [this] { measure(); });
}

void ListView::setItems(std::function<std::vector<ListItem>()> items) {
  effect(this, [this, items = std::move(items)] {
    std::vector<ListItem> next = items();
    // Building rows may read state as well; untracked, those reads do not make the whole list run
    // again.
    untracked([&] { replaceItems(std::move(next)); });
  });
}

void ListView::replaceItems(std::vector<ListItem> items) {
  // The first row in view that survives stays where it is. At the very top, new rows come into
  // view.
  const int offset = verticalScrollBar()->value();
  // Distances from the top of the view, negative for a row that is partly above it. A top of 100
  // at an offset of 130 gives -30; if a new row of 44 goes in above, the top becomes 144 and the
  // scroll value 174.
  QHash<QString, int> inView;
  for (size_t i = indexAt(offset);
       offset > 0 && i < m_items.size() && m_tops[i] < offset + height(); ++i) {
    inView.insert(m_items[i].key, m_tops[i] - offset);
  }
  m_items = std::move(items);

  QHash<QString, Slot*> previous = std::exchange(m_slots, {});
  const auto keep = [&](size_t i) {
    const auto found = previous.find(m_items[i].key);
    if (found == previous.end() || (*found)->revision != m_items[i].revision) return;
    (*found)->index = i;
    m_slots.insert(found.key(), *found);
    previous.erase(found);
  };
  // The list can be long, and its few built rows are those in view and the measured items, which
  // mostly lie near one end or the other: the search goes inwards from both, until all are found.
  for (size_t front = 0, back = m_items.size(); front < back && !previous.isEmpty();) {
    keep(front++);
    if (front < back) keep(--back);
  }
  for (Slot* slot : previous) discard(slot);

  const auto anchor = std::find_if(m_items.begin(), m_items.end(),
                                   [&](const ListItem& item) { return inView.contains(item.key); });
  m_tops.clear();  // holds arrange() back until the view is in its place again
  measure();
  if (anchor != m_items.end())
    verticalScrollBar()->setValue(m_tops[anchor - m_items.begin()] - inView[anchor->key]);
  // The scroll bar reports nothing when its value does not change, so the rows are placed here in
  // any case.
  arrange();
}

ListView::Slot* ListView::slotFor(const ListItem& item) {
  if (Slot* slot = m_slots.value(item.key)) return slot;
  auto* slot = new Slot(item, viewport());
  // The index comes from the item's address, so `item` must be an element of m_items and not a
  // copy.
  slot->index = static_cast<size_t>(&item - m_items.data());
  m_slots.insert(item.key, slot);
  return slot;
}

void ListView::measure() {
  const bool placed = !m_tops.empty();
  const int width = viewport()->width() - 2 * cardMargin(viewport()->width());
  std::vector<int> tops{0};
  tops.reserve(m_items.size() + 1);
  for (const ListItem& item : m_items) {
    // Heights of 20, 44 and 44 give tops of 0, 20, 64 and 108. A measured item is built here, in
    // view or not, since only its widget knows its height.
    tops.push_back(tops.back() + (item.height == ListItem::kMeasured
                                      ? slotFor(item)->heightAt(width)
                                      : item.height));
  }
  verticalScrollBar()->setPageStep(viewport()->height());
  // A smaller range can move the scroll bar and so call arrange() before the new tops are in
  // place. It then finds the previous ones, which still fit m_items, or none during a replacement.
  verticalScrollBar()->setRange(0, std::max(0, tops.back() + kBottomGap - viewport()->height()));
  m_tops = std::move(tops);
  if (placed) arrange();
}

// Finds the last item that starts at or before the offset: with tops of 0, 20 and 64, an offset of
// 20 gives 1. From the list's end on it gives m_items.size(), so callers must check the bound.
size_t ListView::indexAt(int offset) const {
  const auto after = std::upper_bound(m_tops.begin(), m_tops.end(), offset);
  return after == m_tops.begin() ? 0 : static_cast<size_t>(after - m_tops.begin() - 1);
}

void ListView::arrange() {
  if (m_tops.empty()) return;
  const int offset = verticalScrollBar()->value();
  const int margin = cardMargin(viewport()->width());
  // One row more at each end, for the Tab key to move to.
  const size_t first = std::max<size_t>(indexAt(offset), 1) - 1;
  const size_t end = std::min(indexAt(offset + viewport()->height()) + 2, m_items.size());
  // Missing rows are built before the walk below, as an insertion into m_slots would invalidate
  // its iterators.
  for (size_t i = first; i < end; ++i) {
    if (m_items[i].build) slotFor(m_items[i]);
  }

  for (auto entry = m_slots.begin(); entry != m_slots.end();) {
    Slot* slot = *entry;
    const size_t i = slot->index;
    // A row that holds the focus is kept even out of view, or scrolling would take away the field
    // being typed in.
    const bool needed = (i >= first && i < end) || m_items[i].height == ListItem::kMeasured ||
                        slot->isAncestorOf(window()->focusWidget());
    if (!needed) {
      entry = m_slots.erase(entry);
      discard(slot);
      continue;
    }
    // Between two gaps, rows a and b form one card: a gets the upper corners and a separator, b
    // the lower corners and none.
    const bool continues = m_items[i].onCard && i + 1 < m_items.size() && m_items[i + 1].onCard;
    slot->setCorners(m_items[i].onCard ? cardRadius() : 0, i == 0 || !m_items[i - 1].onCard,
                     !continues);
    slot->setSeparated(continues);
    slot->setGeometry(margin, m_tops[i] - offset, viewport()->width() - 2 * margin,
                      m_tops[i + 1] - m_tops[i]);
    slot->show();
    ++entry;
  }
}

bool ListView::scrollTo(const QString& key) {
  const auto item = std::find_if(m_items.begin(), m_items.end(),
                                 [&](const ListItem& other) { return other.key == key; });
  if (item != m_items.end()) verticalScrollBar()->setValue(m_tops[item - m_items.begin()]);
  return item != m_items.end();
}

// Two entries give three edges, in the window's coordinates. After the first entry a measured item
// ends the search, and its top is the last edge; without one, that is the list's end.
std::vector<int> ListView::entryEdges() const {
  const int origin = viewport()->mapTo(window(), QPoint()).y() - verticalScrollBar()->value();
  std::vector<int> edges;
  size_t i = 0;
  for (; i < m_items.size() && (edges.empty() || m_items[i].height != ListItem::kMeasured); ++i) {
    if (m_items[i].startsEntry) edges.push_back(origin + m_tops[i]);
  }
  edges.push_back(origin + m_tops[i]);
  return edges;
}

void ListView::moveEntry(int from, int to) {
  if (m_onReorder) m_onReorder(from, to);
}

// A row whose size hint changes sends the viewport a layout request, so measured items get their
// new height here.
bool ListView::viewportEvent(QEvent* event) {
  if (event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest) measure();
  return QAbstractScrollArea::viewportEvent(event);
}

void ListView::scrollContentsBy(int, int) { arrange(); }

}  // namespace kestrune::app
