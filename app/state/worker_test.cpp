#include "app/state/worker.h"

#include <atomic>

#include <QDir>
#include <QRegularExpression>
#include <QThread>
#include <QThreadPool>

#include "tests/support/qt/faults.h"
#include "tests/support/qt/waiting.h"

namespace kestrune::app {
namespace {

// As the program's main has prepared them, pool threads that matched expressions, our own and Qt's
// name filters, end cleanly when they retire and when their pool goes. Not every end of a faulty
// kind faults, so there are many.
TEST(Worker, ThreadsThatMatchedExpressionsEndCleanly) {
  const test::AccessViolations faults;
  std::atomic<int> matched = 0;
  for (int round = 0; round < 20; ++round) {
    QThreadPool pool;
    pool.setExpiryTimeout(round % 2 == 0 ? 1 : -1);
    pool.setMaxThreadCount(4);
    for (int job = 0; job < 8; ++job) {
      pool.start([&] {
        QDir::current().entryInfoList({"*.db"}, QDir::Files);
        if (QRegularExpression("^a+b$").match("aaab").hasMatch()) ++matched;
      });
    }
    ASSERT_TRUE(pool.waitForDone(10000));
  }
  EXPECT_EQ(matched, 20 * 8);
  EXPECT_EQ(faults.count(), 0);
}

// Wherever it is let go of last: by a future's result that is dropped with its context, or by the
// UI thread itself.
TEST(Worker, AValueReleasedInAWorkerGoesThere) {
  struct Noted {
    std::shared_ptr<std::atomic<QThread*>> where = std::make_shared<std::atomic<QThread*>>();
    Noted() = default;
    Noted(Noted&& other) noexcept : where(std::move(other.where)) {}
    ~Noted() {
      if (where) *where = QThread::currentThread();
    }
  };
  for (const bool dropped : {false, true}) {
    SCOPED_TRACE(dropped ? "with a continuation" : "by the UI thread");
    Noted noted;
    const auto where = noted.where;
    if (dropped) {
      auto context = std::make_unique<QObject>();
      runInWorker([held = releasedInWorker(std::move(noted))] {
        return held;
      }).then(context.get(), [](const std::shared_ptr<Noted>&) {});
      context.reset();
    } else {
      std::shared_ptr<Noted> held = releasedInWorker(std::move(noted));
      held.reset();
    }
    ASSERT_TRUE(test::eventually([&] { return *where != nullptr; }));
    EXPECT_NE(*where, QThread::currentThread());
  }
}

}  // namespace
}  // namespace kestrune::app
