#include "core/Corvane/listener/bridge/handler.h"

#include <gtest/gtest.h>

#include "core/runtime/pipe.h"
#include "core/runtime/sync.h"
#include "core/runtime/task_group.h"
#include "tests/support/hex.h"
#include "tests/support/result_matchers.h"

namespace kestrune::bridge {
namespace {

using test::Hex;

// Says where the connections that it takes were going.
class Recorder final : public Tunnel {
 public:
  Recorder(std::string& destination, Event& taken) : destination_(destination), taken_(taken) {}

  void HandleTCPConn(StreamPtr conn, MetadataPtr metadata) override {
    destination_ = metadata->RemoteAddress();
    conn->Close();
    taken_.Set();
  }
  void HandleUDPPacket(UDPPacketPtr, MetadataPtr) override {}

 private:
  std::string& destination_;
  Event& taken_;
};

// A tunnel that ends with its server is kept by the tasks of the last connection's multiplexed
// requests, which may start after the connection, the server and the tunnel's owner are gone.
TEST(ListenerHandler, KeepsATunnelThatItOwnsForTheRequestsOfAMux) {
  std::string destination;
  Event taken;
  auto tunnel = std::make_shared<Recorder>(destination, taken);
  TaskGroup tasks;
  tasks.Spawn([&, tunnel = std::move(tunnel)]() mutable {
    auto [near, far] = Pipe(4096);
    // A new request to example.com:80, and the end of the carrier.
    ASSERT_OK(near->Write(Hex("0014 0001 01 01 01 0050 02 0b 6578616d706c652e636f6d 0002 6869")));
    ASSERT_OK(near->CloseWrite());
    {
      const ListenerHandler handler(std::move(tunnel), InboundType::kVmess, {}, {});
      handler.NewRequest({.command = vmess::Command::kMux, .stream = far});
    }
    near->Close();
  });
  tasks.Wait();
  ASSERT_OK(taken.Wait(Context().WithTimeout(10s)));
  EXPECT_EQ(destination, "example.com:80");
}

}  // namespace
}  // namespace kestrune::bridge
