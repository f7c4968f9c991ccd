/*
 * Checks how futures, coroutines and debounced actions end: with a value, with a failure, or
 * dropped. Steps::add() is the coroutine under test and goes through the different kinds of wait
 * in one function. The use count of a shared pointer passed to it shows whether its frames were
 * destroyed.
 */
#include "app/state/future.h"

#include "app/state/coroutine.h"
#include "app/state/debouncer.h"
#include "app/state/worker.h"
#include "tests/support/qt/waiting.h"

namespace kestrune::app {
namespace {

using namespace std::chrono_literals;
using test::await;

struct Steps : QObject {
  Future<int> add(Future<int> first, std::shared_ptr<int> second) {
    const int a = AWAIT(first);
    const int b = AWAIT(runInWorker([second] { return *second; }));
    // The delay of an hour loses to the limit of 1 ms, so `late` holds a failure. AWAIT_RESULT
    // hands it over and the function goes on to give a + b, where AWAIT would have ended it.
    const Status late = AWAIT_RESULT(withTimeout(delay(1h), 1ms));
    AWAIT(b < 0 ? Status(Fail("negative")) : Status());
    co_return late ? 0 : a + b;
  }
};

TEST(Future, ChainsValuesAndPassesFailuresBy) {
  QObject context;
  const auto chain = [&](Future<int> start) {
    return await(start.then(&context, [](int n) { return runInWorker([n] { return n + 1; }); })
                     .then(&context, [](int n) -> Result<int> { return n * 2; }));
  };
  // 1 becomes 2 in the worker, and the second step doubles that to 4.
  EXPECT_EQ(*chain(readyFuture(1)), 4);
  EXPECT_EQ(test::ErrorText(chain(Fail("no"))), "no");
  EXPECT_EQ(test::ErrorText(await(whenAll({delay(1ms), Fail("one"), {}}))), "one");
}

TEST(Future, ContinuationsDieWithTheirContext) {
  auto context = std::make_unique<QObject>();
  const Future<void> after = readyFuture(1).then(context.get(), [](int) { ADD_FAILURE(); });
  // The continuation is already posted by now, so this exercises the context check made just
  // before it would run.
  context.reset();
  EXPECT_TRUE(test::FailedWith(await(after), kErrAbandoned));
}

TEST(Future, CoroutinesReleaseTheirLocalsHoweverTheyEnd) {
  auto steps = std::make_unique<Steps>();
  const auto held = std::make_shared<int>(2);
  EXPECT_EQ(*await(steps->add(readyFuture(1), held)), 3);
  EXPECT_EQ(test::ErrorText(await(steps->add(Fail("no"), held))), "no");
  EXPECT_EQ(test::ErrorText(await(steps->add(readyFuture(1), std::make_shared<int>(-1)))),
            "negative");

  Promise<int> failing;
  Promise<int> late;
  const Future<int> failed = steps->add(failing.future(), held);
  const Future<int> dropped = steps->add(late.future(), held);
  failing.complete(Fail("later"));
  EXPECT_EQ(test::ErrorText(await(failed)), "later");
  // `dropped` is still waiting for `late`. With its context gone, completing `late` discards the
  // continuation, which owns the suspended frame.
  steps.reset();
  late.complete(1);
  EXPECT_TRUE(test::FailedWith(await(dropped), kErrAbandoned));
  // Each frame holds a copy of `held` as its parameter, so a count of 1 means that none is left.
  EXPECT_TRUE(test::eventually([&] { return held.use_count() == 1; }));
}

TEST(Debouncer, RunsTheLastActionOfEachKey) {
  Debouncer debouncer;
  QString ran;
  debouncer.call(
      "a", [&] { ran += "1"; }, 1ms);
  debouncer.call(
      "a", [&] { ran += "2"; }, 1ms);
  debouncer.call(
      "b", [&] { ran += "3"; }, 1h);
  debouncer.call(
      "c", [&] { ran += "4"; }, 1ms);
  debouncer.cancel("c");
  debouncer.flush("b");
  // "3" comes first because flush() runs it on the spot, before the event loop can fire the timer
  // for "2".
  EXPECT_TRUE(test::eventually([&] { return ran == "32"; }));
}

}  // namespace
}  // namespace kestrune::app
