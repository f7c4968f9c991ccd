#include "core/Corvane/listener/tun/monitor.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/windows/wintun.h"
#include "tests/support/result_matchers.h"
#include "tests/support/wait_for.h"

namespace kestrune::tun {
namespace {

// The IP helper's notices, played: a change is told to whoever asked to hear of routes and has
// not cancelled.
struct PlayedNotices {
  static inline PIPFORWARD_CHANGE_CALLBACK told = nullptr;
  static inline void* context = nullptr;
  static inline std::atomic<int> open = 0;

  static DWORD WINAPI NotifyRoutes(ADDRESS_FAMILY, PIPFORWARD_CHANGE_CALLBACK callback,
                                   void* caller, BOOLEAN, HANDLE* handle) {
    told = callback;
    context = caller;
    ++open;
    *handle = reinterpret_cast<HANDLE>(1);
    return NO_ERROR;
  }
  static DWORD WINAPI NotifyInterfaces(ADDRESS_FAMILY, PIPINTERFACE_CHANGE_CALLBACK, void*, BOOLEAN,
                                       HANDLE* handle) {
    ++open;
    *handle = reinterpret_cast<HANDLE>(2);
    return NO_ERROR;
  }
  static DWORD WINAPI Cancel(HANDLE handle) {
    --open;
    if (handle == reinterpret_cast<HANDLE>(1)) told = nullptr;
    return NO_ERROR;
  }
  static constexpr platform::RouteNotices kNotices = {NotifyRoutes, NotifyInterfaces, Cancel};

  PlayedNotices() { platform::PlayRouteNotices(&kNotices); }
  ~PlayedNotices() { platform::PlayRouteNotices(nullptr); }
  static bool RouteChanged() {
    if (told == nullptr) return false;
    told(context, nullptr, MibParameterNotification);
    return true;
  }
};

// The monitor hears of the system's changes for as long as it runs, and stops hearing as it
// closes.
TEST(NetworkUpdateMonitor, HearsOfRouteChangesUntilItCloses) {
  const PlayedNotices played;
  std::unique_ptr<NetworkUpdateMonitor> monitor = test::Must(NetworkUpdateMonitor::Start());
  std::atomic<int> changes = 0;
  monitor->Subscribe([&] { ++changes; });
  ASSERT_TRUE(PlayedNotices::RouteChanged());
  EXPECT_TRUE(test::WaitFor([&] { return changes > 0; }));
  monitor.reset();
  EXPECT_EQ(PlayedNotices::open, 0);
}

}  // namespace
}  // namespace kestrune::tun
