#include "tests/support/qt/ui_thread_watch.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <time.h>

#include <QTimer>
#include <atomic>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "app/state/future.h"
#include "platform/open_handles.h"
#include "tests/support/qt/waiting.h"

namespace kestrune::test {
namespace {

using namespace std::chrono_literals;

std::chrono::nanoseconds ThreadCpuTime() {
  timespec time{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &time);
  return std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec);
}

// Threads that never stop running, kept with the UI thread on the processor that it is on: each
// of its turns comes only after theirs.
class Load {
 public:
  explicit Load(int threads) {
    sched_getaffinity(0, sizeof(allowed_), &allowed_);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    sched_setaffinity(0, sizeof(one), &one);
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this] {
        while (!stopping_.load(std::memory_order_relaxed)) {
        }
      });
    }
  }
  ~Load() {
    stopping_ = true;
    for (std::thread& thread : threads_) thread.join();
    sched_setaffinity(0, sizeof(allowed_), &allowed_);
  }

 private:
  cpu_set_t allowed_{};
  std::atomic<bool> stopping_ = false;
  std::vector<std::thread> threads_;
};

// The bounds of the app's tests lie between 20 and 40 milliseconds. Beside eight threads that
// take the processor from it, the UI thread stands ready to run for most of the time; that is not
// the app's doing, but work and waits of the UI thread are.
TEST(UiThreadWatch, CountsWhatTheThreadDidOrWaitedForButNotItsTurnsForAProcessor) {
  const struct {
    const char* name;
    std::function<void()> held;
    bool over;
  } cases[] = {
      {"idle", [] {}, false},
      {"working",
       [] {
         const std::chrono::nanoseconds start = ThreadCpuTime();
         while (ThreadCpuTime() - start < 50ms) {
         }
       },
       true},
      {"waiting",
       [] {
         std::promise<void> done;
         std::thread other([&] {
           std::this_thread::sleep_for(50ms);
           done.set_value();
         });
         done.get_future().wait();
         other.join();
       },
       true},
  };
  for (const auto& [name, held, over] : cases) {
    SCOPED_TRACE(name);
    const Load load(8);
    const std::chrono::nanoseconds waitBefore = platform::ProcessorWait();
    const UiThreadWatch watch;
    QTimer::singleShot(100ms, held);
    Must(await(app::delay(1000ms)));
    EXPECT_GT((platform::ProcessorWait() - waitBefore) / 1ms, 300);  // the load was there
    if (over) {
      EXPECT_GT(watch.longest().count(), 40);
    } else {
      EXPECT_LT(watch.longest().count(), 20);
    }
  }
}

}  // namespace
}  // namespace kestrune::test
