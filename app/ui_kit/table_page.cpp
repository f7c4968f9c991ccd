#include "app/ui_kit/table_page.h"

namespace kestrune::app {

TableView::TableView()
    : ScrollView(new QWidget), m_frame(new QVBoxLayout(widget())), m_column(new Column(nullptr)) {
  m_frame->setSpacing(0);
  m_frame->addLayout(m_column);
  m_frame->addStretch(1);
  effect(this, [this] { updateMargins(); });
}

TableSection& TableView::section(Text header, Text footer) {
  return add(new TableSection(std::move(header), std::move(footer)));
}

void TableView::updateMargins() {
  const int side = cardMargin(width());
  m_frame->setContentsMargins(side, 0, side, 24);
}

void TableView::resizeEvent(QResizeEvent* event) {
  updateMargins();
  ScrollView::resizeEvent(event);
}

TablePage::TablePage(Text title) : Page(std::move(title)), m_table(new TableView) {
  setBody(m_table);
}

}  // namespace kestrune::app
