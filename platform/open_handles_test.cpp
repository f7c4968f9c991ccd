#include "platform/open_handles.h"

#include <gtest/gtest.h>

#include <vector>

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

}  // namespace
}  // namespace kestrune::platform
