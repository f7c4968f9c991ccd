#include "app/pages/data/connections_page.h"

#include <QHBoxLayout>
#include <QPainter>

#include "app/l10n/app_strings.h"
#include "app/models/usage_events.h"
#include "app/pages/data/connection_detail_page.h"
#include "app/pages/data/model/connection_texts.h"
#include "app/state/qt_text.h"
#include "app/ui_kit/empty_state.h"
#include "app/ui_kit/list_view.h"
#include "app/ui_kit/number_text.h"
#include "app/ui_kit/scroll_view.h"
#include "app/ui_kit/ui_kit.h"

namespace kestrune::app {
namespace {

class ConnectionRow : public Pressable {
 public:
  using Pressable::Pressable;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    paintRowHighlight(painter);
  }
};

QString connectionSubtitle(const TrackerInfo& connection) {
  QStringList parts{
      relativeTimeText(connection.start, QDateTime::currentDateTime()), processLabel(connection),
      qformat("{} ↑ {} ↓", byteSizeText(connection.upload), byteSizeText(connection.download))};
  parts.removeAll(QString());
  return parts.join(" · ");
}

int rowHeight() {
  return QFontMetrics(appFont(17)).height() + 2 * QFontMetrics(appFont(14)).height() + 44;
}

}  // namespace

ConnectionsPage::ConnectionsPage(App& app)
    : Page(AppStrings::connections()),
      m_viewMode(app.state.viewMode),
      m_core(app.core),
      m_poller(app.state, app.core) {
  enableSearch();
  bar().addAction("connections_close_all", Icon::eraser, AppStrings::clear(), [this] {
    reportUsageEvent("数据", "关闭所有连接");
    refreshAfter(m_core.closeCoreConnections());
  });
  isCurrent().watch(this, [this](bool current) { m_poller.setEnabled(current); });

  auto* list = new ListView("connections_list");
  list->setItems([this] {
    const int height = rowHeight();
    std::vector<ListItem> items{ListItem::gap("top")};
    for (const QString& id : m_shownIds.get())
      items.push_back({.key = id, .build = [this, id] { return makeRow(id); }, .height = height});
    items.push_back(ListItem::gap("bottom"));
    return items;
  });
  setBody(withEmptyState(
      list,
      new EmptyStateView(AppStrings::nullTip(AppStrings::connections()), EmptyPicture::connection),
      [this] { return m_shownIds.get().isEmpty(); }));
}

QStringList ConnectionsPage::filteredIds() const {
  const SharedConnections& listed = m_poller.connections().get();
  const QList<TrackerInfo> open = listed ? *listed : QList<TrackerInfo>();
  const QStringList keywords = tags().get();
  const QString query = searchText().get();
  QStringList ids;
  for (const TrackerInfo& connection : open) {
    if (matchesConnectionFilter(connection, keywords, query)) ids << connection.id;
  }
  return ids;
}

TrackerInfo ConnectionsPage::connection(const QString& id) const {
  const SharedConnections& listed = m_poller.connections().get();
  const QList<TrackerInfo> open = listed ? *listed : QList<TrackerInfo>();
  const auto found = std::ranges::find(open, id, &TrackerInfo::id);
  return found == open.end() ? TrackerInfo() : *found;
}

// A row lasts as long as its connection, so that a poll never takes it from under the pointer.
QWidget* ConnectionsPage::makeRow(const QString& id) {
  const TrackerInfo first = connection(id);
  auto* row = new ConnectionRow(id, [this, id] {
    reportUsageEvent("数据", "查看连接详情");
    auto* details = new ConnectionDetailPage(connection(id));
    if (m_viewMode.peek() == ViewMode::mobile) {
      push(details);
    } else {
      details->useCloseButton();
      presentPage(details);
    }
  });
  auto* close = new PlainButton("connection_close_" + id, Icon::failure, [this, id] {
    reportUsageEvent("数据", "关闭单个连接");
    refreshAfter(m_core.closeCoreConnection(id));
  });
  close->color(kSecondaryGrey).padding(4, 4).tooltip(AppStrings::stop());

  auto* lastLine = new QHBoxLayout;
  lastLine->setSpacing(8);
  lastLine->addWidget(makeChainChips(first.chains), 1);
  lastLine->addWidget(close);
  auto* lines = new QVBoxLayout(row);
  lines->setContentsMargins(16, 10, 12, 8);
  lines->setSpacing(4);
  lines->addWidget(new Label(connectionAddressText(first)));
  lines->addWidget(new Label([this, id] { return connectionSubtitle(connection(id)); },
                             {.size = 14, .color = kSecondaryGrey}));
  lines->addLayout(lastLine, 1);
  return row;
}

QWidget* ConnectionsPage::makeChainChips(const QStringList& chains) {
  auto* chips = new QWidget;
  auto* layout = new QHBoxLayout(chips);
  layout->setContentsMargins({});
  layout->setSpacing(6);
  for (const QString& name : chains) {
    PlainButton* chip = tagChip(name, false, [this, name] {
      reportUsageEvent("数据", "筛选连接");
      addTag(name);
    });
    chip->textSize(13).padding(9, 4).setObjectName("connection_chain_" + name);
    layout->addWidget(chip);
  }
  layout->addStretch();

  auto* area = new QScrollArea;
  useAppScrollbars(area);
  area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
  area->setFocusPolicy(Qt::NoFocus);
  area->setWidgetResizable(true);
  area->setWidget(chips);
  chips->setAutoFillBackground(false);
  return area;
}

void ConnectionsPage::refreshAfter(const Future<void>& closing) {
  runUiAction(closing).then(this, [this] { return m_poller.refresh(); });
}

}  // namespace kestrune::app
