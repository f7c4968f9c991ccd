/*
 * Builds the statistics page, the list of archived snapshots and the page for one snapshot from
 * the same two cards. The cards take a Live value, so the running counters and a fixed archived
 * record are displayed by the same code. A reset first writes the current counters to the archive,
 * if that is enabled, and then clears the core, the app state and the stored statistics. File work
 * runs in a worker.
 */
#include "app/pages/data/statistics_pages.h"

#include <QGridLayout>

#include "app/l10n/app_strings.h"
#include "app/models/date_text.h"
#include "app/models/usage_events.h"
#include "app/pages/data/model/statistics_archive.h"
#include "app/state/coroutine.h"
#include "app/ui_kit/indicators.h"
#include "app/ui_kit/ui_kit.h"

namespace kestrune::app {
namespace {

using Statistics = Live<TrafficStatistics>;

// Three columns of two amounts. Each amount is a pointer to a counter member, which the label
// reads from statistics whenever its text is evaluated; the lambda captures by value because it
// outlives this call.
QWidget* trafficCard(const Statistics& statistics) {
  struct Amount {
    Icon icon;
    qint64 TrafficStatistics::*bytes;
  };
  auto* card = new QWidget;
  auto* columns = new QHBoxLayout(card);
  columns->setContentsMargins(16, 14, 8, 14);
  const auto addColumn = [&](const QString& caption, Amount first, Amount second) {
    auto* column = new QVBoxLayout;
    column->setSpacing(8);
    columns->addLayout(column, 1);
    column->addWidget(new Label(caption, {.size = 14, .color = kSecondaryGrey}));
    for (const Amount amount : {first, second}) {
      auto* line = new QHBoxLayout;
      line->setSpacing(6);
      column->addLayout(line);
      line->addWidget(new AppIcon(amount.icon, 16));
      line->addWidget(new Label([=] { return formatBytesShort(statistics.get().*amount.bytes); }),
                      1);
    }
  };
  addColumn(AppStrings::logFilterAll(), {Icon::wifi, &TrafficStatistics::wifiBytes},
            {Icon::satellite, &TrafficStatistics::cellularBytes});
  addColumn(AppStrings::proxies(), {Icon::chevronUp, &TrafficStatistics::proxyUp},
            {Icon::chevronDown, &TrafficStatistics::proxyDown});
  addColumn(AppStrings::direct(), {Icon::chevronUp, &TrafficStatistics::directUp},
            {Icon::chevronDown, &TrafficStatistics::directDown});
  return card;
}

// Draws three bars beside an axis of five marks. Axis and bars both take their scale from step, so
// a mark always stands for the height at which it is drawn.
QWidget* connectionChart(const Statistics& statistics) {
  constexpr int kSteps = 4;
  const auto counts = [statistics] {
    // One snapshot for all three, so that the bars belong to the same moment.
    const TrafficStatistics now = statistics.get();
    return QList<qint64>{now.directCount, now.proxyCount, now.rejectCount};
  };
  const auto step = [counts] {
    // Rounds up, so the highest bar fits: counts of 10, 3 and 0 give (10 + 3) / 4 = 3, hence marks
    // from 12 down to 0. The minimum of 1 keeps the scale above zero while nothing has been
    // counted.
    return std::max<qint64>((std::ranges::max(counts()) + kSteps - 1) / kSteps, 1);
  };

  auto* card = new QWidget;
  auto* grid = new QGridLayout(card);
  grid->setContentsMargins(16, 16, 16, 12);
  grid->setSpacing(8);
  auto* axis = new QVBoxLayout;
  axis->setSpacing(0);
  grid->addLayout(axis, 0, 0);
  for (int mark = kSteps; mark >= 0; --mark) {
    axis->addWidget(new Label([=] { return QString::number(step() * mark); },
                              {.size = 12, .color = kSecondaryGrey, .alignment = Qt::AlignRight}));
    // Stretches stand between the marks but not after the last, which puts the highest at the top
    // and 0 at the bottom.
    if (mark > 0) axis->addStretch();
  }
  auto* bars = new BarChart(counts, [step] { return step() * kSteps; });
  bars->setFixedHeight(160);
  // Spans the three columns that hold the captions below.
  grid->addWidget(bars, 0, 1, 1, 3);
  int column = 0;
  // The order must match that of counts, as bars and captions are linked by position alone.
  for (const QString& name : {AppStrings::direct(), AppStrings::proxies(), AppStrings::reject()}) {
    auto* label =
        new Label(name, {.size = 14, .color = kSecondaryGrey, .alignment = Qt::AlignHCenter});
    // Ignoring the text width lets the equal stretch make three equal columns, whatever the length
    // of a translated caption.
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    grid->addWidget(label, 1, ++column);
    grid->setColumnStretch(column, 1);
  }
  return card;
}

// Takes either fixed text, as from an archived record, or a function that is evaluated for the
// live page.
void addServerNodesSection(TablePage& page, Text startTime, Text connectionTime) {
  TableSection& rows = page.section(AppStrings::serverNodes());
  rows.row("start_time", AppStrings::startTime()).detail(std::move(startTime));
  rows.row("connection_time", AppStrings::connectionTime()).detail(std::move(connectionTime));
}

void addStatisticsView(TablePage& page, const Statistics& statistics) {
  page.section(AppStrings::traffic()).add(trafficCard(statistics));
  page.section(AppStrings::profile()).add(connectionChart(statistics));
}

Page* archivedStatisticsPage(const ArchiveRecord& record) {
  auto* page = new TablePage(formatDateTimeText(record.savedAt));
  addServerNodesSection(*page, record.startTime, record.connectionTime);
  addStatisticsView(*page, record.statistics);
  return page;
}

// Lists the snapshots of one folder. The rows derive from m_records, which load replaces as a
// whole, and their section stays hidden while there are none. The folder is copied into each
// worker task, so the task does not reach into the page.
class ArchivePage : public TablePage {
 public:
  explicit ArchivePage(const StatisticsStore& store)
      : TablePage(AppStrings::archive()), m_folder(store.folder()) {
    bar().addAction("statistics_archive_more", Icon::more, AppStrings::more(),
                    [this] { showMenu(); });
    TableSection& rows = section().visibleWhen([this] { return !m_records.get().isEmpty(); });
    rows.each([this] { return m_records.get(); },
              [&rows](const ArchiveRecord& record, int index) {
                // The key is the position in the list, so after a reload the same key can belong
                // to another snapshot.
                rows.row("statistics_archive_" + QString::number(index),
                         formatDateTimeText(record.savedAt))
                    .opens([record] { return archivedStatisticsPage(record); });
              });
    load();
  }

 private:
  void load() {
    runInWorker([folder = m_folder] {
      return listArchives(folder);
    }).then(this, [this](const QList<ArchiveRecord>& records) { m_records.set(records); });
  }

  void showMenu() {
    const auto reload = [this] {
      reportUsageEvent("数据", "刷新归档");
      load();
    };
    const auto clear = [this] {
      reportUsageEvent("数据", "清除归档");
      // The list is read again from disk afterwards and not simply emptied, because clearArchives
      // can fail with some files already gone.
      runInWorker([folder = m_folder] {
        return clearArchives(folder);
      }).onError(this, [](const Error& error) {
          showResultHud(error);
        }).onDone(this, [this] { load(); });
    };
    showOptionSheet(
        this, {{"refresh", AppStrings::refresh(), reload}, {"clear", AppStrings::clear(), clear}});
  }

  const QString m_folder;
  Observable<QList<ArchiveRecord>> m_records;
};

// The counters stay if they were to be archived and could not be.
Future<void> resetStatistics(App& app) {
  if (app.statistics.archiveEnabled().get()) {
    // Read once, so that start time and elapsed time in the record describe the same run.
    const std::optional<qint64> runTime = app.state.runTime.peek();
    // Copied before the first await, and thus before anything is cleared.
    const ArchiveRecord record{QDateTime::currentDateTime(), app.statistics.statistics().peek(),
                               formatStartTime(runTime), formatElapsedTime(runTime)};
    const auto write = [folder = app.statistics.folder(), record] {
      return archiveStatistics(folder, record);
    };
    // A failed write ends the coroutine here, ahead of the resets below. Moving any of them above
    // this line could lose counters that were never archived.
    AWAIT(runInWorker(write));
  }
  // Started but not awaited, so the local totals are cleared without waiting for the core.
  runUiAction(app.core.resetCoreTraffic());
  app.state.totalTraffic.set({});
  app.state.traffics.update([](FixedList<Traffic>& samples) { samples.clear(); });
  app.statistics.reset();
  co_return {};
}

}  // namespace

StatisticsPage::StatisticsPage(App& app) : TablePage(AppStrings::dataStatistics()) {
  // Kept as a named action because it is handed to the menu callback by copy. It holds app by
  // reference, so app must outlive the page.
  const auto reset = [this, &app] {
    reportUsageEvent("数据", "重置统计");
    resetStatistics(app).onError(this, [](const Error& error) { showResultHud(error); });
  };
  bar().addAction("statistics_more", Icon::more, AppStrings::more(), [this, reset] {
    showOptionSheet(this, {{"reset", AppStrings::reset(), reset}});
  });

  // Functions and not finished texts, so both rows read the current run time when they are
  // evaluated; without a run they show "--".
  addServerNodesSection(
      *this, [&app] { return formatStartTime(app.state.runTime.get()); },
      [&app] { return formatElapsedTime(app.state.runTime.get()); });
  addStatisticsView(*this, app.statistics.statistics());
  TableSection& rows = section();
  rows.toggle("statistics_archive_enabled", AppStrings::enableArchive(),
              app.statistics.archiveEnabled())
      .reports("数据", "归档");
  rows.row("statistics_archive", AppStrings::archive())
      .reports("数据", "查看归档")
      .opens<ArchivePage>(app.statistics);
}

}  // namespace kestrune::app
