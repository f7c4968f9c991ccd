#include "app/ui_kit/table_section.h"

#include <QEvent>
#include <QPainter>

#include "app/ui_kit/card.h"
#include "app/ui_kit/label.h"

namespace kestrune::app {
namespace {

constexpr int kWidestColumn = 720;

class RowCard final : public Card {
 public:
  RowCard() : Card(ColorKey::tableCellBackground, 0) {
    effect(this, [this] { setCorners(cardRadius()); });
  }

 protected:
  bool event(QEvent* event) override {
    if (event->type() == QEvent::LayoutRequest) update();  // the separators have moved
    return Card::event(event);
  }

  void paintEvent(QPaintEvent* event) override {
    Card::paintEvent(event);
    QPainter painter(this);
    const QWidget* above = nullptr;
    for (int i = 0; i < layout()->count(); ++i) {
      const QWidget* row = layout()->itemAt(i)->widget();
      if (row->isHidden() || row->height() == 0) continue;
      if (above != nullptr) paintHairline(painter, separatorInsetOf(above), width(), row->y());
      above = row;
    }
  }
};

}  // namespace

Column::Column(QWidget* parent) : QVBoxLayout(parent) {
  setContentsMargins({});
  setSpacing(0);
}

void Column::place(QWidget* widget) {
  insertWidget(m_insertBefore != nullptr ? indexOf(m_insertBefore) : count(), widget);
}

Column::Run Column::addRun() {
  const Run run{new QWidget, new QWidget};
  for (QWidget* mark : {run.begin, run.end}) {
    mark->hide();
    place(mark);
  }
  return run;
}

void Column::refill(Run run, const Callback& build) {
  const int first = indexOf(run.begin) + 1;
  while (itemAt(first)->widget() != run.end) {
    const std::unique_ptr<QLayoutItem> item(takeAt(first));
    discard(item->widget());
  }
  QWidget* outer = std::exchange(m_insertBefore, run.end);
  build();
  m_insertBefore = outer;
  // Left to Qt they would show a moment later, and the page would shrink and lose its scroll
  // position.
  if (!parentWidget()->isVisible()) return;
  for (int i = first; itemAt(i)->widget() != run.end; ++i) {
    QWidget* widget = itemAt(i)->widget();
    if (!widget->testAttribute(Qt::WA_WState_ExplicitShowHide)) widget->show();
  }
}

TableSection::TableSection(Text header, Text footer) : m_footerText(std::move(footer)) {
  auto* layout = new Column(this);

  auto* headerRow = new QWidget;
  m_headerRow = new QHBoxLayout(headerRow);
  m_headerRow->setContentsMargins(16, 0, 4, 6);
  m_headerRow->addWidget(new Label(header, {.size = 13, .color = ColorKey::headerFooterText}), 1,
                         Qt::AlignBottom);
  layout->addWidget(headerRow);

  auto* card = new RowCard;
  m_rows = new Column(card);
  layout->addWidget(card);
  makeFooter(Qt::AlignLeft);

  effect(this, [this, header, headerRow, layout] {
    const bool hasHeader = m_hasHeaderView.get() || !header.get().isEmpty();
    headerRow->setVisible(hasHeader);
    layout->setContentsMargins(0, m_topGap.get() >= 0 ? m_topGap.get() : hasHeader ? 24 : 20, 0, 0);
  });
}

void TableSection::makeFooter(Qt::Alignment alignment) {
  delete m_footer;
  m_footer = new Label(m_footerText, {.size = 13,
                                      .color = ColorKey::headerFooterText,
                                      .alignment = alignment,
                                      .wrap = true,
                                      .margins = {16, 6, 16, 0}});
  layout()->addWidget(m_footer);
  showWhen(m_footer, [text = m_footerText] { return !text.get().isEmpty(); });
}

TableCell& TableSection::row(const QString& key, Text title) {
  return add(new TableCell(key, std::move(title)));
}

TableCell& TableSection::toggle(const QString& key, Text title, Binding<bool> value) {
  return row(key, std::move(title)).toggle(std::move(value));
}

TableCell& TableSection::field(const QString& key, Text title, Binding<QString> value,
                               FieldOptions options) {
  return row(key, std::move(title)).field(std::move(value), std::move(options));
}

TableCell& TableSection::action(const QString& key, Text title, Callback onTap) {
  return row(key, std::move(title)).titleColor(kAccentBlue).onTap(std::move(onTap));
}

TableCell& TableSection::swipeRow(const QString& key, Text title, SwipeActions actions,
                                  int height) {
  auto* cell = new TableCell(key, std::move(title));
  add(new SwipeActionCell(&cell->rowHeight(height), std::move(actions)));
  return *cell;
}

AppTextArea& TableSection::textArea(const QString& key, Binding<QString> value,
                                    TextAreaOptions options) {
  auto* area = new AppTextArea(key, std::move(value), std::move(options));
  auto* layout = new Column(&add(new QWidget));
  layout->setContentsMargins(12, 8, 12, 8);
  layout->addWidget(area);
  return *area;
}

TableCell& TableSection::addItemsRow(const QString& key, const QString& placeholder,
                                     std::function<void(const QStringList&)> onAdd) {
  const auto typed = std::make_shared<Observable<QString>>();
  const Callback submit = [typed, onAdd = std::move(onAdd)] {
    const QStringList items = splitItemsToAdd(typed->get());
    if (items.isEmpty()) return;
    typed->set({});
    onAdd(items);
  };
  return field(key, {}, *typed, {.placeholder = placeholder, .size = 16, .onSubmit = submit})
      .leading(addCircleButton(key + "_add", submit), 10);
}

TableSection& TableSection::onReorder(ReorderCallback callback) {
  m_onReorder = std::move(callback);
  return *this;
}

TableSection& TableSection::headerTrailing(QWidget* view) {
  m_headerRow->addWidget(view, 0, Qt::AlignBottom);
  m_hasHeaderView.set(true);
  return *this;
}

TableSection& TableSection::centerFooter() {
  makeFooter(Qt::AlignHCenter);
  return *this;
}

TableSection& TableSection::visibleWhen(Flag visible) {
  showWhen(this, visible);
  return *this;
}

TableSection& TableSection::topGap(int height) {
  m_topGap.set(height);
  return *this;
}

std::vector<int> TableSection::entryEdges() const {
  std::vector<int> edges;
  for (int i = 0; i < m_rows->count(); ++i) {
    const QWidget* row = m_rows->itemAt(i)->widget();
    const QList<QWidget*> inside = row->findChildren<QWidget*>();
    const auto isHandle = [](QWidget* widget) {
      return dynamic_cast<ReorderHandle*>(widget) != nullptr;
    };
    if (std::none_of(inside.begin(), inside.end(), isHandle)) continue;
    const int top = row->mapTo(window(), QPoint()).y();
    if (edges.empty()) edges.push_back(top);
    edges.push_back(top + row->height());
  }
  return edges;
}

void TableSection::moveEntry(int from, int to) {
  if (m_onReorder) m_onReorder(from, to);
}

QStringList splitItemsToAdd(const QString& text) {
  QStringList items;
  for (const QString& part : text.split(',')) {
    if (!part.trimmed().isEmpty()) items.append(part.trimmed());
  }
  return items;
}

int cardMargin(int viewWidth) {
  return theme().isTraditional() ? 0 : std::max(16, (viewWidth - kWidestColumn) / 2);
}

double cardRadius() { return theme().isTraditional() ? 0 : 10; }

int separatorInsetOf(const QWidget* row) {
  const auto* known = dynamic_cast<const TableRow*>(row);
  return known != nullptr ? known->separatorInset() : 16;
}

}  // namespace kestrune::app
