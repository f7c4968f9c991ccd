#include "core/Corvane/transport/sudoku/obfs/httpmask/preconnect.h"

#include <atomic>

#include "core/runtime/pipe.h"
#include "core/runtime/task.h"
#include "core/runtime/task_group.h"
#include "tests/support/result_matchers.h"
#include "tests/support/wait_for.h"

namespace kestrune::sudoku {
namespace {

using namespace test;

// Dials that each give a fresh pipe end, once `open` is set. The pool dials in tasks that nobody
// waits for, so each dial holds what it writes to: it may still run when its test has ended.
struct Dials : std::enable_shared_from_this<Dials> {
  std::atomic<int> count = 0;
  Event open;
  std::mutex mutex;
  std::vector<StreamPtr> far_ends;

  PreparedConnPool::DialFunction Function() {
    return [self = shared_from_this()](const Context& ctx) -> Result<StreamPtr> {
      ++self->count;
      TRY(self->open.Wait(ctx));
      auto [near, far] = Pipe();
      const std::lock_guard lock(self->mutex);
      self->far_ends.push_back(far);
      return near;
    };
  }
};

TEST(PreparedConnPool, FillsUpToItsTargetAndTakeWaitsForDialsUnderWay) {
  const auto dials = std::make_shared<Dials>();
  const auto pool = std::make_shared<PreparedConnPool>();
  std::atomic<int> done = 0;
  pool->Fill({}, 3, dials->Function(), [&] { ++done; });
  pool->Fill({}, 3, dials->Function(), [&] { ++done; });
  ASSERT_TRUE(WaitFor([&] { return dials->count == 3; }));
  EXPECT_EQ(done, 1);  // the second fill had nothing to start

  // Nothing ready yet, but dials pending: take waits for one instead of giving up.
  EXPECT_TRUE(FailedWith(pool->Take(Context().WithTimeout(50ms)), kErrDeadlineExceeded));
  dials->open.Set();
  for (int i = 0; i < 3; ++i) {
    const Result<StreamPtr> taken = pool->Take({});
    ASSERT_OK(taken);
    EXPECT_NE(*taken, nullptr);
  }
  EXPECT_TRUE(WaitFor([&] { return done == 2; }));
  EXPECT_EQ(Must(pool->Take({})), nullptr);
  EXPECT_EQ(dials->count, 3);
}

// Takes every free slot of the process.
std::vector<std::function<void()>> HoldFreeSlots() {
  std::vector<std::function<void()>> held;
  while (auto release = PreconnectLimiter::Process().Acquire()) held.push_back(release);
  return held;
}

TEST(PreparedConnPool, SkipsDialsWhenTheProcessLimitIsReached) {
  std::vector<std::function<void()>> held = HoldFreeSlots();
  ASSERT_EQ(held.size(), PreconnectLimiter::kProcessSlots);

  const auto dials = std::make_shared<Dials>();
  dials->open.Set();
  const auto pool = std::make_shared<PreparedConnPool>();
  Event done;
  pool->Fill({}, 3, dials->Function(), [&] { done.Set(); });
  ASSERT_OK(done.Wait(Context().WithTimeout(kPatience)));
  EXPECT_EQ(dials->count, 0);
  EXPECT_EQ(Must(pool->Take({})), nullptr);

  for (auto& release : held) release();
  held.front()();  // a second release frees nothing more
  Event filled;
  pool->Fill({}, PreconnectLimiter::kProcessSlots + 1, dials->Function(), [&] { filled.Set(); });
  ASSERT_OK(filled.Wait(Context().WithTimeout(kPatience)));
  EXPECT_EQ(dials->count, int(PreconnectLimiter::kProcessSlots));
  ASSERT_OK(
      pool->WaitReady(Context().WithTimeout(kPatience), {}, PreconnectLimiter::kProcessSlots));

  // The ready sockets hold every slot until the close gives them back.
  EXPECT_TRUE(HoldFreeSlots().empty());
  pool->Close();
  held = HoldFreeSlots();
  EXPECT_EQ(held.size(), PreconnectLimiter::kProcessSlots);
  for (auto& release : held) release();
}

TEST(PreparedConnPool, ClosedPoolTakesNothingAndWaitsFail) {
  const auto dials = std::make_shared<Dials>();
  dials->open.Set();
  const auto pool = std::make_shared<PreparedConnPool>();
  pool->Fill({}, 2, dials->Function());
  ASSERT_OK(pool->WaitReady(Context().WithTimeout(kPatience), {}, 2));

  CancelSource stop;
  stop.Cancel();
  EXPECT_TRUE(FailedWith(pool->WaitReady({}, stop.context(), 1), kErrClosed));
  EXPECT_TRUE(
      FailedWith(pool->WaitReady(Context().WithTimeout(20ms), {}, 3), kErrDeadlineExceeded));

  pool->Close();
  std::array<uint8_t, 1> byte;
  for (const StreamPtr& far : dials->far_ends) EXPECT_TRUE(FailedWith(far->Read(byte), kErrEof));
  EXPECT_EQ(Must(pool->Take({})), nullptr);
  bool completed = false;
  pool->Fill({}, 1, dials->Function(), [&] { completed = true; });
  EXPECT_TRUE(completed);
  EXPECT_EQ(dials->count, 2);
  EXPECT_TRUE(FailedWith(pool->WaitReady({}, {}, 1), kErrClosed));
}

// Each ready socket is watched until it goes stale; a closed pool has none left to watch.
TEST(PreparedConnPool, AClosedPoolLeavesNoTaskBehind) {
  const auto dials = std::make_shared<Dials>();
  dials->open.Set();
  const auto pool = std::make_shared<PreparedConnPool>();
  const size_t before = TaskCount();
  pool->Fill({}, 3, dials->Function());
  ASSERT_OK(pool->WaitReady(Context().WithTimeout(kPatience), {}, 3));
  pool->Close();
  EXPECT_TRUE(WaitFor([&] { return TaskCount() <= before; }, PreparedConnPool::kFreshFor / 4));
}

TEST(PreparedConnPool, HandsOutNothingStale) {
  const auto dials = std::make_shared<Dials>();
  dials->open.Set();
  const auto pool = std::make_shared<PreparedConnPool>();
  pool->Fill({}, 1, dials->Function());
  ASSERT_OK(pool->WaitReady(Context().WithTimeout(kPatience), {}, 1));
  Sleep(PreparedConnPool::kFreshFor + 200ms);
  EXPECT_EQ(Must(pool->Take({})), nullptr);
  std::array<uint8_t, 1> byte;
  EXPECT_TRUE(FailedWith(dials->far_ends.front()->Read(byte), kErrEof));
}

TEST(PreconnectDialer, TakesOnlyTheTunnelHostFromThePoolAndKeepsASpare) {
  const NetAddr url_host = NetAddr::FromHost("tunnel.example", 443);
  const NetAddr dial_addr = NetAddr::FromHost("192.0.2.7", 443);
  // Dials of the maintainer may outlive the test's scope.
  struct Log {
    std::mutex mutex;
    std::vector<NetAddr> dialled;
    std::vector<StreamPtr> given;
  };
  const auto log = std::make_shared<Log>();
  const auto dialer = std::make_shared<PreconnectDialer>(
      url_host, dial_addr, "tunnel.example", tls::ClientConfig{},
      [log](const Context&, const NetAddr& to) -> Result<StreamPtr> {
        const std::lock_guard lock(log->mutex);
        log->dialled.push_back(to);
        log->given.push_back(Pipe().first);
        return log->given.back();
      });
  const auto count = [&] {
    const std::lock_guard lock(log->mutex);
    return log->dialled.size();
  };

  const NetAddr other = NetAddr::FromHost("elsewhere.example", 80);
  ASSERT_OK(dialer->DialContext({}, other));
  ASSERT_OK(dialer->DialContext({}, url_host));
  EXPECT_EQ(log->dialled, (std::vector<NetAddr>{other, dial_addr}));

  TaskGroup maintainer;
  maintainer.Spawn(
      [dialer, ctx = maintainer.context()] { dialer->MaintainPreconnect(ctx, false, 1); });
  ASSERT_OK(dialer->pool()->WaitReady(Context().WithTimeout(kPatience), {}, 1));
  EXPECT_EQ(count(), 3u);
  const StreamPtr spare = Must(dialer->DialContext({}, url_host));
  {
    const std::lock_guard lock(log->mutex);
    EXPECT_EQ(spare, log->given.at(2));
  }
  // Taking it posts a refill: the next spare comes well before the ticker would have fired.
  ASSERT_OK(dialer->pool()->WaitReady(Context().WithTimeout(400ms), {}, 1));
  EXPECT_EQ(count(), 4u);
  maintainer.Cancel();
  maintainer.Wait();
}

TEST(TunnelReadiness, WaitsForBothDirectionsOrTheClose) {
  TunnelReadiness readiness;
  Event closed;
  const auto cause = [] { return Error("tunnel gone"); };
  readiness.MarkPushReady();
  EXPECT_TRUE(
      FailedWith(readiness.Wait(Context().WithTimeout(20ms), closed, cause), kErrDeadlineExceeded));
  readiness.MarkPullReady();
  readiness.MarkPullReady();
  EXPECT_OK(readiness.Wait({}, closed, cause));

  TunnelReadiness never;
  closed.Set();
  const Status failed = never.Wait({}, closed, cause);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "tunnel gone");
}

}  // namespace
}  // namespace kestrune::sudoku
