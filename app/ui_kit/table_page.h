// The usual page: sections below each other, scrolling under the bar. See docs/adding-a-page.md.
#pragma once

#include "app/ui_kit/page.h"
#include "app/ui_kit/scroll_view.h"
#include "app/ui_kit/table_section.h"

namespace kestrune::app {

class TableView : public ScrollView {
 public:
  TableView();

  TableSection& section(Text header = {}, Text footer = {});
  // Any other widget between the sections, as wide as they are.
  template <typename Widget>
  Widget& add(Widget* widget) {
    m_column->place(widget);
    return *widget;
  }
  Column& column() { return *m_column; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void updateMargins();

  QVBoxLayout* m_frame;
  Column* m_column;
};

class TablePage : public Page {
 public:
  explicit TablePage(Text title);

  TableSection& section(Text header = {}, Text footer = {}) {
    return m_table->section(std::move(header), std::move(footer));
  }
  template <typename Widget>
  Widget& add(Widget* widget) {
    return m_table->add(widget);
  }
  // Sections that depend on the state: `build(value)` adds them, now and whenever what `read` gives
  // changes.
  template <typename Read, typename Build>
  void rebuildOn(Read read, Build build) {
    m_table->column().rebuildOn(std::move(read), std::move(build));
  }

  TableView& table() { return *m_table; }

 private:
  TableView* m_table;
};

}  // namespace kestrune::app
