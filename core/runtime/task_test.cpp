#include "core/runtime/task.h"

#include <shared_mutex>

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

#include "core/runtime/blocking.h"
#include "core/runtime/channel.h"
#include "core/runtime/task_group.h"
#include "core/runtime/timer.h"
#include "platform/this_process.h"
#include "tests/support/leak_check.h"
#include "tests/support/result_matchers.h"
#include "tests/support/wait_for.h"

namespace kestrune {
namespace {

using test::FailedWith;
using test::Must;
using test::WaitFor;

// Runs the function in a task, whose own tasks then share its loop.
void InTask(TaskFunction function) {
  TaskGroup group;
  group.Spawn(std::move(function));
  group.Wait();
}

TEST(Task, EachKeepsItsOwnExceptionWhileWaitingInACatchBlock) {
  InTask([] {
    TaskGroup group;
    for (const char* text : {"first", "second", "third"}) {
      group.Spawn([text] {
        try {
          try {
            throw std::runtime_error(text);
          } catch (...) {
            Sleep(2ms);
            throw;
          }
        } catch (const std::exception& rethrown) {
          EXPECT_STREQ(rethrown.what(), text);
        }
        EXPECT_EQ(std::current_exception(), nullptr);
      });
    }
    group.Wait();
  });
}

TEST(Task, AFaultEndsOnlyItsTask) {
  // The handler is the process's, and the count outlives the test: both are set back for the next.
  static std::atomic<int> faults;
  faults = 0;
  SetTaskFaultHandler([](std::string_view what) { faults += what == "broken"; });
  InTask([] { throw std::logic_error("broken"); });
  EXPECT_TRUE(WaitFor([] { return faults == 1; }));
  SetTaskFaultHandler(nullptr);
}

TEST(Task, TasksThatKeepWakingEachOtherLetTimersRun) {
  InTask([] {
    Channel<int> channel(1);
    TaskGroup group;
    group.Spawn([&] {
      while (channel.Send({}, 0)) continue;
    });
    group.Spawn([&] {
      while (channel.Receive()) continue;
    });
    Sleep(5ms);
    channel.Close();
    group.Wait();
  });
}

TEST(Task, TheLastReleaseClosesAnOwnerOfTasks) {
  struct Owner {
    Owner() {
      tasks.Spawn([this] { tasks.context().Wait(); });
    }
    void Close() { tasks.Close(); }
    TaskGroup tasks;
  };
  const test::LeakCheck leaks;
  MakeClosable<Owner>();
}

// Fills `depth` KiB of stack below the caller and gives a sum of it, so that none is left out.
[[gnu::noinline]] int GoDeep(int depth) {
  volatile char frame[1024];
  for (size_t i = 0; i < sizeof(frame); ++i) frame[i] = static_cast<char>(depth + i);
  return frame[depth % sizeof(frame)] + (depth > 1 ? GoDeep(depth - 1) : 0);
}

// As GoDeep, on the stack itself: AddressSanitizer, when it watches for frames used after their
// return, would keep an instrumented function's frame in memory of its own, beside the stack.
[[gnu::noinline, gnu::no_sanitize_address]] int GoDeepOnTheStack(int depth) {
  volatile char frame[1024];
  for (size_t i = 0; i < sizeof(frame); ++i) frame[i] = static_cast<char>(depth + i);
  return frame[depth % sizeof(frame)] + (depth > 1 ? GoDeepOnTheStack(depth - 1) : 0);
}

// Where the caller's stack is, on the stack itself whatever a sanitizer does with frames.
[[gnu::noinline]] const std::byte* StackHere() {
  return static_cast<const std::byte*>(__builtin_frame_address(0));
}

// Waits long enough, `levels` frames down, for the stack below to be given back.
[[gnu::noinline]] void WaitIdleFromBelow(int levels) {
  volatile int kept[300] = {};
  kept[7] = levels;
  if (levels > 0) {
    WaitIdleFromBelow(levels - 1);
  } else {
    ReleaseUnusedStackWhenIdle();
    Sleep(5ms);  // too short to count
    Sleep(1200ms);
  }
  EXPECT_EQ(kept[7], levels);
}

TEST(Task, GivingBackTheUnusedStackKeepsEveryFrameInUse) {
  const int deep = GoDeep(150);
  InTask([deep] {
    TaskGroup group;
    for (int levels : {0, 1, 3, 8}) {
      group.Spawn([levels, deep] {
        const std::string local = "a local that lives above the release";
        EXPECT_EQ(GoDeep(150), deep);
        WaitIdleFromBelow(levels);
        EXPECT_EQ(GoDeep(150), deep);
        EXPECT_EQ(local, "a local that lives above the release");
      });
    }
    group.Wait();
  });
  ReleaseUnusedStackWhenIdle();  // on a plain thread, nothing at all
}

// A burst leaves its fibers for the next, but not the pages that its tasks' frames touched. Those
// pages are counted themselves: what a sanitizer keeps for each fiber, and for the work done on it,
// lasts as long as the fiber.
TEST(Task, SpareFibersGiveBackTheStackThatTheirTasksTouched) {
  constexpr int kTasks = 256;
  // Each task goes 150 frames of at least 1 KiB down; of that, what lies 8 to 128 KiB below its
  // own frame is surely touched.
  constexpr size_t kBelow = 8 << 10, kTouched = 120 << 10;
  std::vector<const std::byte*> tops(kTasks);
  const auto touched = [&] {
    uint64_t bytes = 0;
    for (const std::byte* top : tops) {
      bytes += Must(platform::ResidentMemoryIn(top - kBelow - kTouched, kTouched));
    }
    return bytes;
  };
  Event go;
  std::atomic<int> started = 0;
  TaskGroup group;
  for (int i = 0; i < kTasks; ++i) {
    group.Spawn(
        [&, i] {
          tops[i] = StackHere();
          (void)GoDeepOnTheStack(150);
          ++started;
          go.Wait();
        },
        Placement::kNextLoop);
  }
  ASSERT_TRUE(WaitFor([&] { return started == kTasks; }));
  const uint64_t burst = touched();
  EXPECT_GE(burst, kTasks * kTouched * 9 / 10);
  go.Set();
  group.Wait();
  // Windows may keep part of what it was given back in the working set for a while.
  EXPECT_TRUE(WaitFor([&] { return touched() < burst / 3; }, 5s))
      << touched() / 1024 << " KiB of " << burst / 1024;
}

// A burst larger than a loop's spares ends the fibers that it leaves over, and with them all that
// their stacks took, a sanitizer's share included.
TEST(Task, FibersPastTheSparesLeaveNoMemoryBehind) {
  constexpr int kTasks = 64;  // twice what a loop keeps
  constexpr int kBursts = 16;
  const auto resident = [] { return int64_t(Must(platform::ResidentMemory())); };
  // On the loop of the task that starts them.
  const auto burst = [] {
    Event go;
    std::atomic<int> started = 0;
    TaskGroup group;
    for (int i = 0; i < kTasks; ++i) {
      group.Spawn([&] {
        (void)GoDeep(64);
        ++started;
        go.Wait();
      });
    }
    ASSERT_TRUE(WaitFor([&] { return started == kTasks; }));
    go.Set();
    group.Wait();
  };
  InTask([&] {
    // Until the spares have been through as much as a burst takes of them.
    for (int i = 0; i < 4; ++i) burst();
    const int64_t before = resident();
    for (int i = 0; i < kBursts; ++i) burst();
    const int64_t per_fiber = (resident() - before) / (kBursts * kTasks / 2);
    EXPECT_LT(per_fiber, 32 << 10) << per_fiber << " bytes for each fiber that ended";
  });
}

#ifdef __SANITIZE_ADDRESS__
// Built apart from the task, so that no register of its keeps where the bytes lie.
[[gnu::noinline]] std::vector<int> Held() { return std::vector<int>(1000, 7); }

// What only the frames of a waiting task point to is no leak, wherever the sanitizer keeps those
// frames: on the fiber's stack, or apart from it to catch their use after return.
TEST(Task, WhatAWaitingTaskHoldsIsNoLeak) {
  Event go;
  std::atomic<bool> waiting = false;
  TaskGroup group;
  group.Spawn(
      [&] {
        const std::vector<int> held = Held();
        ReleaseUnusedStackWhenIdle();  // nor what building it left below
        waiting = true;
        go.Wait();
        EXPECT_EQ(held, std::vector<int>(1000, 7));
      },
      Placement::kNextLoop);
  ASSERT_TRUE(WaitFor([&] { return waiting.load(); }));
  Sleep(1200ms);  // for the loop to give back the stack below the waiting task
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
  go.Set();
  group.Wait();
}
#endif

TEST(TaskGroup, CloseWaitsForCapturesAndRefusesLaterTasks) {
  auto token = std::make_shared<int>();
  TaskGroup group;
  for (int i = 0; i < 20; ++i) {
    group.Spawn([&, token] { group.context().Wait(); }, Placement::kNextLoop);
  }
  group.Spawn([&] { group.Close(); });  // a member may close its own group
  group.Wait();
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_FALSE(group.Spawn([] { ADD_FAILURE(); }));
}

TEST(Context, TellsTimeOutFromCancellationAndCarriesValues) {
  static constexpr ContextKey<int> kDepth;
  CancelSource parent(Context().WithValue(kDepth, 3));
  const Context timed = parent.context().WithTimeout(1ms).WithTimeout(1h);
  EXPECT_TRUE(FailedWith(Sleep(timed, 1h), kErrDeadlineExceeded));

  const CancelSource child(parent.context().WithTimeout(1h));
  parent.Cancel();
  EXPECT_TRUE(FailedWith(child.context().Check(), kErrCanceled));
  EXPECT_TRUE(FailedWith(timed.Check(), kErrDeadlineExceeded));
  EXPECT_OK(child.context().WithoutCancel().Check());
  EXPECT_EQ(*child.context().WithoutCancel().Get(kDepth), 3);
}

TEST(Sync, CancellationAgainstCompletionLosesNoItemAndNoPermit) {
  for (int round = 0; round < 2000; ++round) {
    Channel<int> channel(1);
    Semaphore permit(0);
    CancelSource source;
    bool received = false;
    bool acquired = false;
    TaskGroup group;
    const auto spawn = [&](TaskFunction f) { group.Spawn(std::move(f), Placement::kNextLoop); };
    spawn([&] { received = channel.Receive(source.context()).has_value(); });
    spawn([&] { acquired = permit.Acquire(source.context()).has_value(); });
    spawn([&] { source.Cancel(); });
    channel.TrySend(1);
    permit.Release();
    group.Wait();
    ASSERT_NE(received, channel.TryReceive().has_value());
    ASSERT_NE(acquired, permit.TryAcquire());
  }
}

TEST(Sync, LocksExcludeAcrossWaitsAndLoops) {
  RwLock lock;
  int first = 0;
  int second = 0;
  TaskGroup group;
  for (int task = 0; task < 16; ++task) {
    group.Spawn(
        [&] {
          for (int i = 0; i < 100; ++i) {
            if (std::shared_lock reading(lock); first != second) ADD_FAILURE();
            std::lock_guard writing(lock);
            ++first;
            Yield();
            ++second;
          }
        },
        Placement::kNextLoop);
  }
  group.Wait();
  EXPECT_EQ(second, 1600);
}

TEST(Sync, WaitAnyNamesTheReadySourceAndAClosedChannelDrains) {
  Channel<int> channel(2);
  Event event;
  EXPECT_TRUE(
      FailedWith(WaitAny(Context().WithTimeout(1ms), {&event, &channel}), kErrDeadlineExceeded));
  TaskGroup group;
  group.Spawn([&] {
    channel.TrySend(7);
    channel.Close();
  });
  EXPECT_EQ(test::Must(WaitAny({}, {&event, &channel})), 1u);
  group.Wait();
  EXPECT_EQ(test::Must(channel.Receive()), 7);
  EXPECT_TRUE(FailedWith(channel.Receive(), kErrChannelClosed));
}

TEST(Timer, FollowsItsLatestSetting) {
  const test::LeakCheck leaks;
  Channel<int> runs(8);
  Timer timer([&] { runs.TrySend(0); });
  timer.Reset(1h);
  timer.Reset(1ms);
  ASSERT_OK(runs.Receive());
  EXPECT_FALSE(timer.Stop());
  timer.Reset(1h);
  EXPECT_TRUE(timer.Stop());
  EXPECT_EQ(runs.size(), 0u);
}

TEST(Blocking, LeavesTheLoopFreeAndCanBeAbandoned) {
  InTask([] {
    std::atomic<bool> released = false;
    Spawn([&] { released = true; });
    EXPECT_TRUE(RunBlocking([&] { return WaitFor([&] { return released.load(); }); }));
    EXPECT_THROW(RunBlocking([] { throw std::range_error(""); }), std::range_error);

    const auto gate = std::make_shared<Event>();
    const Status left = RunBlocking(Context().WithTimeout(1ms), [gate] { return gate->Wait({}); });
    EXPECT_TRUE(FailedWith(left, kErrDeadlineExceeded));
    gate->Set();
  });
}

}  // namespace
}  // namespace kestrune
