/*
 * Tests the helpers that run, share or fan out work, mostly by forcing one order of events with an
 * Event, a cancelled context or a full channel. Counters and distinct return values show which
 * function really ran.
 */
#include "core/Corvane/common/batch.h"
#include "core/Corvane/common/callback.h"
#include "core/Corvane/common/observable.h"
#include "core/Corvane/common/once.h"
#include "core/Corvane/common/picker.h"
#include "core/Corvane/common/single_do.h"
#include "core/Corvane/common/singleflight.h"
#include "tests/support/result_matchers.h"

namespace kestrune {
namespace {

using test::ErrorText;
using test::Must;

TEST(Once, RepeatsAnOutcomeAndRunsAgainOnlyAfterReset) {
  int runs = 0;
  // The second call rethrows the stored exception without running the function, so runs stays at
  // 1. The loop then adds 10 at i = 0, nothing at i = 1, and 10 again after the Reset, which makes
  // 21.
  const auto faulty = OnceFunc([&] { throw std::runtime_error(std::to_string(++runs)); });
  EXPECT_THROW(faulty(), std::runtime_error);
  EXPECT_THROW(faulty(), std::runtime_error);
  Once once;
  for (int i = 0; i < 3; ++i) {
    once.Do([&] { runs += 10; });
    if (i == 1) once.Reset();
  }
  EXPECT_EQ(runs, 21);
}

TEST(Group, GivesAFaultToEveryWaiterAndKeepsOnlySuccesses) {
  Group<int> group(StoreResult::kYes);
  Event release;
  const auto first = group.DoChan("k", [&]() -> Result<int> {
    release.Wait();
    throw std::runtime_error("boom");
  });
  // Joins the flight that is held up by release, so its own function never runs and it gets "boom"
  // as well.
  const auto second = group.DoChan("k", [] { return 1; });
  EXPECT_EQ(ErrorText(second->Wait(Context().WithTimeout(1ms))), "context deadline exceeded");
  release.Set();
  EXPECT_EQ(ErrorText(first->Wait()), "boom");
  EXPECT_EQ(ErrorText(second->Wait()), "boom");

  // The failure was not stored, and its flight was removed before the waiters woke, so this call
  // runs afresh. Its 2 is stored and served in place of 3 until Forget.
  EXPECT_EQ(Must(group.Do("k", [] { return 2; })), 2);
  EXPECT_EQ(Must(group.Do("k", [] { return 3; })), 2);
  group.Forget("k");
  EXPECT_EQ(Must(group.Do("k", [] { return 4; })), 4);
}

TEST(Single, ReusesAnOutcomeWithinItsWindowUnlessResetMeanwhile) {
  int runs = 0;
  const auto count = [&] { return Result<int>(++runs); };
  Single<int> single(1h);
  // Reset drops the flight while it runs, so its outcome 1 reaches this caller but opens no
  // window, and the next Do runs again.
  EXPECT_EQ(Must(single.Do([&] { return single.Reset(), count(); })), 1);
  EXPECT_EQ(Must(single.Do(count)), 2);
  EXPECT_EQ(Must(single.Do(count)), 2);
  Single<int> no_window(0s);
  EXPECT_NE(Must(no_window.Do(count)), Must(no_window.Do(count)));
}

TEST(Batch, HoldsItsLimitAndRunsOnAfterAFailure) {
  Batch<int> batch({}, 2);
  std::atomic<int> running = 0;
  for (int i = 0; i < 8; ++i) {
    batch.Go(std::to_string(i), [&, i]() -> Result<int> {
      EXPECT_LE(++running, 2);
      // The others wait for the cancellation that failure 0 brings, so 4, which fails too, can't
      // be the first error.
      if (i > 0) batch.context().Wait();
      // Keeps the runs overlapping long enough for a breach of the limit to show in running.
      Sleep(2ms);
      --running;
      if (i % 4 == 0) return Fail("failed {}", i);
      return i;
    });
  }
  EXPECT_EQ(batch.Wait().value().key, "0");
  EXPECT_EQ(batch.Results().size(), 8);
}

TEST(Picker, TakesTheFirstSuccessAndCancelsTheRest) {
  Picker<int> picker({}, 1h);
  picker.Go([&]() -> Result<int> {
    // Ends early when the other attempt succeeds and cancels the context. That cancellation is
    // then recorded as the first error, although Wait gives 2.
    TRY(Sleep(picker.context(), 1h));
    return 1;
  });
  picker.Go([] { return 2; });
  EXPECT_EQ(picker.Wait(), 2);
  EXPECT_TRUE(picker.error().value().Is(kErrCanceled));
}

TEST(Observable, LosesNothingAndIsFreedByUnsubscribingAStalledReader) {
  // Room for all 300 items, so the sends below don't depend on how far the subscribers have got.
  const auto source = std::make_shared<Channel<int>>(300);
  Observable<int> observable(source);
  const auto reader = Must(observable.Subscribe());
  const auto stalled = Must(observable.Subscribe());
  for (int i = 0; i < 300; ++i) Must(source->Send({}, i));
  source->Close();
  for (int i = 0; i < 300; ++i) {
    // The stalled buffer holds 200 items, so the fan-out blocks on sending it item 200. Closing
    // that subscription lets items 201 to 299 through to reader.
    if (i == 200) observable.UnSubscribe(stalled);
    ASSERT_EQ(Must(reader->Receive()), i);
  }
  EXPECT_FALSE(reader->Receive());
  EXPECT_EQ(ErrorText(observable.Subscribe()), "observable is closed");
}

TEST(Callback, CallsOnlyWhatIsStillRegistered) {
  Callback<int> callback;
  const auto heard = std::make_shared<Channel<int>>(4);
  (void)callback.Register([heard](int) { heard->TrySend(-1); });
  // The result must be held for the callback to stay registered; the one above is dropped at once,
  // so -1 is not heard.
  const auto kept = callback.Register([heard](int value) { heard->TrySend(value); });
  callback.Emit(7);
  EXPECT_EQ(Must(heard->Receive()), 7);
}

}  // namespace
}  // namespace kestrune
