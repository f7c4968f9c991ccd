#include "core/Corvane/listener/tun/monitor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "core/runtime/sync.h"
#include "tests/support/netns/netns.h"
#include "tests/support/result_matchers.h"
#include "tests/support/wait_for.h"

namespace kestrune::tun {
namespace {

using namespace std::chrono_literals;

// Until the count has stayed the same for a while.
int Settled(const std::atomic<int>& count) {
  int seen = count;
  const TimePoint give_up = After(test::kPatience);
  for (TimePoint quiet = After(500ms); Now() < quiet && Now() < give_up;) {
    std::this_thread::sleep_for(50ms);
    if (count != seen) {
      seen = count;
      quiet = After(500ms);
    }
  }
  return seen;
}

// The kernel drops the events that don't fit a routing socket that has fallen behind, as when many
// routes change at once, and says so by failing its next read. The watch must go on, or the
// default interface is never followed again.
TEST(NetworkUpdateMonitor, KeepsWatchingAfterItFellBehind) {
  const test::Namespace ns("tunmon");
  Event release;
  std::atomic<int> calls = 0;
  std::unique_ptr<NetworkUpdateMonitor> monitor;
  {
    const test::InNamespace inside(ns);
    monitor = test::Must(NetworkUpdateMonitor::Start());
  }
  monitor->Subscribe([&] {
    if (++calls == 1) (void)release.Wait(Context().WithTimeout(test::kPatience));
  });

  // The first change holds the monitor's task while many more come.
  ns.Ip({"address", "add", "10.200.0.1/32", "dev", "lo"});
  ASSERT_TRUE(test::WaitFor([&] { return calls > 0; }));
  const std::string batch = testing::TempDir() + fmt::format("monitor-batch-{}", getpid());
  {
    std::ofstream lines(batch);
    for (int i = 0; i < 4000; ++i) {
      lines << fmt::format("address add 10.201.{}.{}/32 dev lo\n", i / 250, i % 250 + 1);
    }
  }
  ns.Ip({"-batch", batch});
  std::remove(batch.c_str());
  release.Set();

  const int settled = Settled(calls);
  ns.Ip({"address", "add", "10.200.0.2/32", "dev", "lo"});
  EXPECT_TRUE(test::WaitFor([&] { return calls > settled; }, 5s));
  monitor->Close();
}

}  // namespace
}  // namespace kestrune::tun
