#include "core/Corvane/listener/tun/monitor.h"

#include <gtest/gtest.h>

#include "core/runtime/task.h"
#include "tests/support/result_matchers.h"

namespace kestrune::tun {
namespace {

// The watch of the system's routes waits for their changes as any socket waits, so that neither a
// loop nor the monitor's close, which every stop and reload of TUN mode makes, waits for the next.
TEST(NetworkUpdateMonitor, ClosesAtOnceWhileNothingChanges) {
  std::unique_ptr<NetworkUpdateMonitor> monitor = test::Must(NetworkUpdateMonitor::Start());
  Sleep(200ms);  // for its task to wait
  const TimePoint start = Now();
  monitor->Close();
  EXPECT_LT(Now() - start, 1s);
}

}  // namespace
}  // namespace kestrune::tun
