/*
 * Fills the queue of a loopback listener that never accepts, by connecting to it until a
 * connection fails to come through. Held owns the listener and those connections, and the caller
 * keeps it alive through the result.
 */
#include "tests/support/unanswered_port.h"

#include <vector>

#include "core/runtime/socket.h"
#include "platform/socket.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"

namespace kestrune::test {
namespace {

struct Held {
  platform::SocketHandle listener = platform::kNoSocket;
  std::vector<StreamPtr> queued;

  ~Held() {
    for (const StreamPtr& conn : queued) conn->Close();
    platform::CloseSocket(listener);
  }
};

}  // namespace

UnansweredPort HoldUnansweredPort() {
  const auto held = std::make_shared<Held>();
  held->listener =
      Must(platform::OpenSocket(platform::SocketKind::kStream, IpAddr::LoopbackV4(), {}));
  EXPECT_OK(platform::Bind(held->listener, Loopback()));
  EXPECT_TRUE(ListenWithoutRoom(held->listener));
  const AddrPort endpoint = platform::LocalAddress(held->listener);
  // Its queue is full once a connection no longer comes through, however long the system made it.
  for (int count = 0; count < 64; ++count) {
    // The system completes a connection while the queue has room, without an accept, so one that
    // isn't through after 100 ms is taken to mean that the queue is full.
    Result<StreamPtr> queued = ConnectTcp(Context().WithTimeout(100ms), endpoint);
    if (!queued) break;
    held->queued.push_back(std::move(*queued));
  }
  // The pointer to void still carries the deleter of Held, so its last copy closes everything.
  return {endpoint, held};
}

}  // namespace kestrune::test
