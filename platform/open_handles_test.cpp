#include "platform/open_handles.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/child_process.h"
#include "platform/socket.h"
#include "tests/support/result_matchers.h"

namespace kestrune::platform {
namespace {

// The leak checks of every test stand on this count following what is opened and closed.
TEST(OpenHandles, FollowWhatIsOpenedAndClosed) {
  // The first socket of a process may start the system's socket library for good.
  CloseSocket(test::Must(OpenSocket(SocketKind::kStream, IpAddr::AnyV4(), {})));
  const size_t before = OpenHandleCount();
  ASSERT_GT(before, 0u);
  std::vector<SocketHandle> sockets;
  for (int i = 0; i < 10; ++i) {
    sockets.push_back(test::Must(OpenSocket(SocketKind::kStream, IpAddr::AnyV4(), {})));
  }
  EXPECT_GE(OpenHandleCount(), before + 10);
  for (const SocketHandle socket : sockets) CloseSocket(socket);
  EXPECT_EQ(OpenHandleCount(), before);
}

// Handles are not always packed together: one opened after hundreds that were closed again is
// still counted, as is one that then takes the lowest free place.
TEST(OpenHandles, CountOneThatLiesBeyondManyClosedOnes) {
  CloseSocket(test::Must(OpenSocket(SocketKind::kStream, IpAddr::AnyV4(), {})));
  const size_t before = OpenHandleCount();
  std::vector<SocketHandle> sockets;
  for (int i = 0; i < 600; ++i) {
    sockets.push_back(test::Must(OpenSocket(SocketKind::kStream, IpAddr::AnyV4(), {})));
  }
  const SocketHandle last = sockets.back();
  sockets.pop_back();
  for (const SocketHandle socket : sockets) CloseSocket(socket);
  EXPECT_EQ(OpenHandleCount(), before + 1);
  const SocketHandle low = test::Must(OpenSocket(SocketKind::kStream, IpAddr::AnyV4(), {}));
  EXPECT_EQ(OpenHandleCount(), before + 2);
  CloseSocket(low);
  CloseSocket(last);
  EXPECT_EQ(OpenHandleCount(), before);
}

// The checks that many runs of a child program leave nothing behind stand on these.
TEST(OpenHandles, CountThreadsAndChildProcesses) {
  const size_t threads = ThreadCount();
  ASSERT_GT(threads, 0u);
  std::mutex lock;
  std::condition_variable changed;
  bool started = false, ending = false;
  std::thread held([&] {
    std::unique_lock locked(lock);
    started = true;
    changed.notify_all();
    changed.wait(locked, [&] { return ending; });
  });
  {
    std::unique_lock locked(lock);
    changed.wait(locked, [&] { return started; });
  }
  EXPECT_EQ(ThreadCount(), threads + 1);
  {
    const std::lock_guard locked(lock);
    ending = true;
  }
  changed.notify_all();
  held.join();
  EXPECT_EQ(ThreadCount(), threads);

  const size_t children = ChildProcessCount();
#ifdef _WIN32
  const int child = test::Must(
      StartChild(R"(C:\windows\system32\ping.exe)", {.arguments = {"-n", "60", "127.0.0.1"}}));
#else
  const int child = test::Must(StartChild("/bin/sleep", {.arguments = {"60"}}));
#endif
  EXPECT_EQ(ChildProcessCount(), children + 1);
  EXPECT_TRUE(StopChild(child, std::chrono::seconds(10)));
  // The system may take a moment to let go of one that has ended and been reaped.
  for (int tries = 0; tries < 50 && ChildProcessCount() != children; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(ChildProcessCount(), children);
}

}  // namespace
}  // namespace kestrune::platform
