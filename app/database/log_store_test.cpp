/*
 * Checks what LogStore keeps when files are cut off, pruned or deleted, and what StatisticsStore
 * counts across a restart, a reset and repeated connections. The LogStore tests await each future,
 * or destroy the store, before they touch its files, because the writing happens on a worker.
 */
#include "app/database/log_store.h"

#include "app/database/statistics_store.h"
#include "base/json.h"
#include "platform/files.h"
#include "tests/support/mains/sandbox.h"
#include "tests/support/qt/waiting.h"

namespace kestrune::app {
namespace {

using test::await;
using test::Must;
namespace fs = std::filesystem;

TEST(LogStore, AppendsValidJsonAndSurvivesAWriteThatWasCutOff) {
  const test::TempDir folder;
  LogStore store(fromPath(folder.path()), "vpn-");
  const QString name = "vpn-2025-03-07-142530.db";
  const fs::path path = folder.path() / toPath(name);
  // The text imitates the end of an entry and of the array, so recovery has to tell escaped quotes
  // from closing ones.
  const CoreLogEntry entry{"2025-03-07 14:25:30", "info", R"(tricky "}]")"};
  for (size_t count = 1; count <= 3; ++count) {
    store.append(entry);
    Must(await(store.flush()));
    EXPECT_EQ(Must(ParseJson(Must(platform::ReadFile(path)))).size(), count);
  }

  // Removes `"}]` and one byte of the third entry's last text. Retention must keep the file, and
  // the next append recovers two entries and adds one, which makes three again.
  fs::resize_file(path, fs::file_size(path) - 4);
  Must(await(store.applyLogRetention(LogAutoDelete::off)));
  store.append(entry);
  EXPECT_EQ(Must(await(store.readCoreLog(name))), QList<CoreLogEntry>(3, entry));

  Must(await(store.deleteLogFile(name)));
  EXPECT_FALSE(store.currentFile().get());

  // Cut by a power cut in an entry whose payload is JSON, and read at the next start.
  const CoreLogEntry json{"2025-03-07 14:25:31", "debug", R"({"a":"b"},{"c":"d"},{"e":"f"})"};
  {
    LogStore earlier(fromPath(folder.path()), "vpn-");
    earlier.startSession(QDateTime(QDate(2025, 3, 7), QTime(14, 25, 31)));
    for (int count = 0; count < 3; ++count) earlier.append(json);
  }
  const fs::path cut = folder.path() / "vpn-2025-03-07-142531.db";
  // The third entry loses its brace. Its payload holds three escaped `\"}`; if those counted as
  // ends, they would use up the four attempts of parseEntries() before it reached the second
  // entry.
  fs::resize_file(cut, fs::file_size(cut) - 2);
  Must(await(store.applyLogRetention(LogAutoDelete::off)));
  EXPECT_EQ(Must(await(store.readCoreLog("vpn-2025-03-07-142531.db"))),
            QList<CoreLogEntry>(2, json));
}

TEST(LogStore, PrunesWhatIsInvalidOrOldAndNothingElse) {
  const test::TempDir folder;
  const auto write = [&](const char* name, const char* content, int hoursOld = 0) {
    fs::last_write_time(folder.Write(name, content),
                        fs::file_time_type::clock::now() - std::chrono::hours(hoursOld));
  };
  write("a.db", "[1]", 23);
  write("b.db", "[1]", 1);
  write("old.db", "[1]", 25);
  write("empty.db", " [] ");
  write("object.db", R"({"a":"b"})");
  write("broken.db", "[{");
  // Survives at 99 hours because the `*.db` filter is case-sensitive.
  write("other.DB", "x", 99);
  LogStore store(fromPath(folder.path()), "");
  Must(await(store.applyLogRetention(LogAutoDelete::oneDay)));
  EXPECT_EQ(QDir(fromPath(folder.path())).entryList(QDir::Files).join(' '), "a.db b.db other.DB");
  const QList<LogFileEntry> files = Must(await(store.fileEntries()));
  ASSERT_EQ(files.size(), 2);
  EXPECT_EQ(files[0].name, "b.db");
}

TEST(StatisticsStore, CountsGrowthAndConnectionsOnceAcrossRuns) {
  const test::TempDir folder;
  const auto connection = [](const char* id, const char* policy) {
    return TrackerInfo{.id = id, .chains = {policy}};
  };
  {
    StatisticsStore store(fromPath(folder.path()));
    store.loadSessionFile();
    store.accumulateTrafficStatistics(false, {10, 20}, {100, 200});
    store.countConnections({connection("1", "tokyo"), connection("1", "tokyo"),
                            connection("", "DIRECT"), connection("2", "REJECT-DROP")});
  }
  StatisticsStore store(fromPath(folder.path()));
  store.loadSessionFile();
  store.accumulateTrafficStatistics(true, {10, 20}, {101, 200});
  store.accumulateTrafficStatistics(true, {2, 0}, {1, 0});  // a new core, read in two halves
  // The expected numbers add up growth, not readings: 300 is 100 + 200 from the first run, 2 is
  // 101 - 100 plus 1 from the new core, 12 is 10 + 2, and 91 is 100 - 10 + 1. The repeated id
  // counts once and the empty id not at all.
  EXPECT_EQ(TextForm(store.statistics().get()),
            TextForm(TrafficStatistics{300, 2, 12, 20, 91, 180, 0, 1, 1}));

  store.reset();
  // The same reading as before the reset is no growth, so the statistics stay at zero.
  store.accumulateTrafficStatistics(true, {2, 0}, {1, 0});
  EXPECT_EQ(store.statistics().get(), TrafficStatistics());
}

TEST(StatisticsStore, ForgetsOnlyEndedConnections) {
  StatisticsStore store("");
  QList<TrackerInfo> all;
  for (int i = 0; i < 3000; ++i) all << TrackerInfo{.id = QString::number(i)};
  store.countConnections(all);
  store.forgetEndedConnections({all[0]});
  store.countConnections({all[0], all[1], all.last()});
  // Of the three ids passed again exactly one counts anew, so at least one ended id was still
  // remembered after the call.
  EXPECT_EQ(store.statistics()->directCount, 3001);
}

}  // namespace
}  // namespace kestrune::app
