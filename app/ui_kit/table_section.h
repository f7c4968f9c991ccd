// A group of rows on a rounded card, with a header above and a footer below. Separators and the
// gaps between sections are drawn without being asked for.
#pragma once

#include <QBoxLayout>

#include "app/ui_kit/reorder.h"
#include "app/ui_kit/swipe_cell.h"
#include "app/ui_kit/table_cell.h"

namespace kestrune::app {

// Widgets below each other, of which some runs are built anew when the state changes.
class Column : public QVBoxLayout {
 public:
  explicit Column(QWidget* parent);

  void place(QWidget* widget);

  // Calls `build` with what `read` gives, now and whenever that changes. What it placed the time
  // before is discarded.
  template <typename Read, typename Build>
  void rebuildOn(Read read, Build build) {
    const Run run = addRun();
    watch(run.end, std::move(read), [this, run, build = std::move(build)](const auto& value) {
      refill(run, [&] { build(value); });
    });
  }

 private:
  struct Run {
    QWidget* begin;
    QWidget* end;
  };
  Run addRun();
  void refill(Run run, const Callback& build);

  QWidget* m_insertBefore = nullptr;
};

class TableSection : public QWidget, public ReorderArea {
 public:
  explicit TableSection(Text header = {}, Text footer = {});

  TableCell& row(const QString& key, Text title);
  TableCell& toggle(const QString& key, Text title, Binding<bool> value);
  TableCell& field(const QString& key, Text title, Binding<QString> value,
                   FieldOptions options = {});
  // A row that does something, with a blue title.
  TableCell& action(const QString& key, Text title, Callback onTap);
  TableCell& swipeRow(const QString& key, Text title, SwipeActions actions,
                      int height = TableCell::kHeight);
  AppTextArea& textArea(const QString& key, Binding<QString> value, TextAreaOptions options = {});
  // A field whose comma-separated items are handed over on Enter or with the add button, whose key
  // is `key` and "_add".
  TableCell& addItemsRow(const QString& key, const QString& placeholder,
                         std::function<void(const QStringList&)> onAdd);

  // Any widget as a row. The section takes ownership.
  template <typename Widget>
  Widget& add(Widget* widget) {
    m_rows->place(widget);
    return *widget;
  }

  // Rows for a short list: `build(item, index)` adds those of one item. All are built anew when
  // what `read` gives changes, so keep what changes often in the rows' Live properties. For
  // hundreds of rows use a ListView.
  template <typename Read, typename Build>
  TableSection& each(Read read, Build build) {
    m_rows->rebuildOn(std::move(read), [build = std::move(build)](const auto& items) {
      int index = 0;
      for (const auto& item : items) build(item, index++);
    });
    return *this;
  }

  // For the rows that are TableCell::reorderable().
  TableSection& onReorder(ReorderCallback callback);
  TableSection& headerTrailing(QWidget* view);
  TableSection& centerFooter();
  TableSection& visibleWhen(Flag visible);
  TableSection& topGap(int height);

  std::vector<int> entryEdges() const override;
  void moveEntry(int from, int to) override;

 private:
  void makeFooter(Qt::Alignment alignment);

  Column* m_rows;
  QHBoxLayout* m_headerRow;
  Text m_footerText;
  QWidget* m_footer = nullptr;
  Observable<bool> m_hasHeaderView;
  Observable<int> m_topGap{-1};
  ReorderCallback m_onReorder;
};

// The parts of "a, b,,c" that are not blank, trimmed.
QStringList splitItemsToAdd(const QString& text);

// The room that cards leave at each side of a view this wide: in a wide window they keep to a
// column.
int cardMargin(int viewWidth);
double cardRadius();

// Where the separator under a row begins.
int separatorInsetOf(const QWidget* row);

}  // namespace kestrune::app
