#include "app/pages/data/log_file_pages.h"

#include <QFileInfo>
#include <QHBoxLayout>

#include "app/l10n/app_strings.h"
#include "app/models/usage_events.h"
#include "app/pages/data/model/log_rows.h"
#include "app/pages/data/search_row.h"
#include "app/ui_kit/list_view.h"
#include "app/ui_kit/sharing.h"
#include "app/ui_kit/ui_kit.h"
#include "platform/files.h"

namespace kestrune::app {
namespace {

// A file's rows, newest first, with the keys of their items, which are counted from the oldest so
// that a row keeps its key when the file grows. A large file has hundreds of thousands of rows,
// which take frames to make and to free, and whose keys took most of the time of each search when
// they were made anew for its items: all of it happens once, on a worker.
struct LogRows {
  QList<LogRow> rows;
  QStringList keys;
};
using SharedRows = std::shared_ptr<const LogRows>;
using RowReader = std::function<Future<SharedRows>()>;
using BytesReader = std::function<Future<QByteArray>()>;

QWidget* threeLineRow(const QString& key, const LogRow& row) {
  auto* view = new QWidget;
  view->setObjectName(key);
  auto* lines = new QVBoxLayout(view);
  lines->setContentsMargins(16, 0, 16, 0);
  lines->setSpacing(3);
  auto* lastLine = new QHBoxLayout;
  lastLine->setSpacing(8);
  if (!row.protocol.isEmpty())
    lastLine->addWidget(
        new Label(row.protocol, {.size = 12, .color = kAccentBlue, .weight = QFont::DemiBold}));
  lastLine->addWidget(new Label(row.time, {.size = 12, .color = kSecondaryGrey}), 1);
  lines->addStretch();
  lines->addWidget(new Label(row.title));
  lines->addWidget(new Label(row.subtitle, {.size = 13, .color = kSecondaryGrey}));
  lines->addLayout(lastLine);
  lines->addStretch();
  return view;
}

// On a worker.
SharedRows sharedRows(QList<LogRow> rows) {
  const QString prefix = "log_row_";
  QStringList keys;
  keys.reserve(rows.size());
  for (qsizetype i = 0; i < rows.size(); ++i) keys << numberedKey(prefix, rows.size() - i);
  return releasedInWorker(LogRows{std::move(rows), std::move(keys)});
}

template <typename Entry>
Future<SharedRows> sharedRowsOf(const QList<Entry>& entries) {
  return runInWorker([entries] { return sharedRows(newestFirst(entries)); });
}

class SearchableLogPage : public Page {
 public:
  SearchableLogPage(const QString& keyPrefix, const QString& usageName, const LogFileEntry& file,
                    RowReader read, BytesReader readBytes)
      : Page(file.name), m_file(file), m_read(std::move(read)), m_readBytes(std::move(readBytes)) {
    bar().addAction(keyPrefix + "_log_file_more", Icon::more, AppStrings::more(),
                    [this, usageName] { showMenu(usageName); });
    auto* list = new ListView("log_rows");
    list->setItems([this] { return items(); });
    setBody(withSearchRow(keyPrefix + "_log_search", m_query, list));
    listen(
        this, [this] { return std::tuple(m_rows.get(), m_query.get(), m_filter.get()); },
        [this] { pick(); });
    load();
  }

  void addFilterBar() {
    bar().setTitleView(
        new SegmentedControl("proxy_log_filter",
                             {AppStrings::logFilterAll(), AppStrings::logFilterProxy(),
                              AppStrings::direct(), AppStrings::reject()},
                             m_filter));
  }

 private:
  // The rows that pass the filter and the search, and the rows they were picked from.
  struct Shown {
    SharedRows rows = std::make_shared<const LogRows>();
    QList<qsizetype> passing;
  };
  using SharedShown = std::shared_ptr<const Shown>;

  std::vector<ListItem> items() const {
    const SharedShown shown = m_shown.get();
    const SharedRows& shared = shown->rows;
    std::vector<ListItem> items;
    items.reserve(shown->passing.size() + 2);
    items.push_back(ListItem::gap("top", 4));
    for (const qsizetype i : shown->passing) {
      // No more than fits in the builder itself, as there may be hundreds of thousands.
      items.push_back(
          {.key = shared->keys.at(i), .build = [this, i] { return buildRow(i); }, .height = 78});
    }
    items.push_back(ListItem::gap("bottom"));
    return items;
  }

  // The list's items are made again whenever what is shown changes, so they index its rows.
  QWidget* buildRow(qsizetype index) const {
    const LogRows& rows = *m_shown.peek()->rows;
    return threeLineRow(rows.keys.value(index), rows.rows.value(index));
  }

  // On a worker, as searching hundreds of thousands of rows takes frames. One search at a time:
  // what changes meanwhile is searched for once it is done.
  void pick() {
    if (std::exchange(m_picking, true)) {
      m_pickAgain = true;
      return;
    }
    runInWorker([rows = m_rows.peek(), query = m_query.peek(),
                 filter = static_cast<ProxyLogFilter>(m_filter.peek())] {
      Shown shown{.rows = rows};
      for (qsizetype i = 0; i < rows->rows.size(); ++i) {
        const LogRow& row = rows->rows.at(i);
        if (row.matchesFilter(filter) && row.matchesSearch(query)) shown.passing << i;
      }
      return SharedShown(releasedInWorker(std::move(shown)));
    }).then(this, [this](const SharedShown& shown) {
      // A longer query often lets the same rows through.
      const Shown& before = *m_shown.peek();
      if (shown->rows != before.rows || shown->passing != before.passing) m_shown.set(shown);
      m_picking = false;
      if (std::exchange(m_pickAgain, false)) pick();
    });
  }

  void load() {
    m_read().then(this, [this](const SharedRows& rows) { m_rows.set(rows); });
  }

  void showMenu(const QString& usageName) {
    const auto reload = [this, usageName] {
      reportUsageEvent("数据", "刷新" + usageName + "文件");
      load();
    };
    const auto save = [this, usageName] {
      reportUsageEvent("数据", "导出" + usageName);
      exportLogFile();
    };
    showOptionSheet(this, {{"refresh", AppStrings::refresh(), reload},
                           {"export", AppStrings::exportEllipsis(), save}});
  }

  void exportLogFile() {
    if (!QFileInfo::exists(m_file.path)) return showResultHud(AppStrings::noData());
    m_readBytes()
        .then(this, [this](const QByteArray& content) { exportFile(m_file.name, content); })
        .onError(this, [](const Error& error) { showResultHud(error); });
  }

  const LogFileEntry m_file;
  const RowReader m_read;
  const BytesReader m_readBytes;
  Observable<SharedRows> m_rows{std::make_shared<const LogRows>()};
  Observable<QString> m_query;
  Observable<int> m_filter;
  Observable<SharedShown> m_shown{std::make_shared<const Shown>()};
  bool m_picking = false;
  bool m_pickAgain = false;
};

std::vector<ListItem> vpnLogItems(const SharedRows& shared) {
  const QList<LogRow>& rows = shared->rows;
  std::vector<ListItem> items;
  items.reserve(rows.size() + 3);
  items.push_back(ListItem::gap("top"));
  for (qsizetype i = 0; i < rows.size(); ++i) {
    const auto build = [shared, i] {
      const LogRow& row = shared->rows.at(i);
      return &(new TableCell(shared->keys.at(i), row.title))
                  ->subtitle(row.subtitle)
                  .titleSize(15)
                  .rowHeight(52);
    };
    items.push_back({.key = shared->keys.at(i), .build = build, .height = 52});
  }
  if (rows.isEmpty())
    items.push_back(
        {.key = "no_data", .build = [] { return new TableCell("no_data", AppStrings::noData()); }});
  items.push_back(ListItem::gap("bottom"));
  return items;
}

}  // namespace

Page* dnsLogFilePage(const LogFileEntry& file) {
  return new SearchableLogPage(
      "dns", "DNS日志", file,
      [path = file.path] {
        return runInWorker([path] { return sharedRows(newestFirst(readDnsLogFile(path))); });
      },
      [path = file.path] {
        return runInWorker([path]() -> Result<QByteArray> {
          return toQByteArray(TRY(platform::ReadFile(toPath(path))));
        });
      });
}

Page* proxyLogFilePage(LogStore& store, const LogFileEntry& file) {
  // Through the store, which writes in place: read beside it, the export could miss the entries
  // of its last batch or catch one half written.
  auto* page = new SearchableLogPage(
      "proxy", "代理日志", file,
      [&store, name = file.name] {
        return store.readRequestLog(name).then(&store, &sharedRowsOf<RequestLogEntry>);
      },
      [&store, name = file.name] { return store.readFileBytes(name); });
  page->addFilterBar();
  return page;
}

Page* vpnLogFilePage(LogStore& store, const LogFileEntry& file) {
  auto* page = new Page(file.name);
  auto* list = new ListView("log_rows");
  page->setBody(list);
  store.readCoreLog(file.name)
      .then(list, &sharedRowsOf<CoreLogEntry>)
      .then(list, [list](const SharedRows& rows) {
        list->setItems([rows] { return vpnLogItems(rows); });
      });
  return page;
}

}  // namespace kestrune::app
