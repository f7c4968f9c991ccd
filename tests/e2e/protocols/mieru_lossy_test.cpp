// Our mieru client and server over UDP between two namespaces of the test's own, with nftables
// dropping and doubling datagrams each way: a stream arrives byte for byte, both ways, and in good
// time.
#include <thread>

#include "core/Corvane/transport/mieru/packet_underlay.h"
#include "core/Corvane/transport/mieru/request.h"
#include "core/runtime/socket.h"
#include "tests/support/netns/namespace_pair.h"
#include "tests/support/protocols/rig.h"
#include "tests/support/result_matchers.h"
#include "tests/support/streams.h"

namespace kestrune::test {
namespace {

constexpr uint16_t kServerPort = 8999;

class MieruLossy : public testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    pair_.DropUdp(GetParam());
    pair_.DuplicateUdp(10);
  }

  // Sockets are the namespace's of the thread that opens them.
  template <typename Make>
  static auto In(const std::function<void()>& enter, Make make) {
    std::optional<decltype(make())> made;
    std::thread([&] {
      enter();
      made.emplace(make());
    }).join();
    return std::move(*made);
  }

  NamespacePair pair_{"mieru"};
};

INSTANTIATE_TEST_SUITE_P(, MieruLossy, testing::Values(2, 5),
                         [](const auto& info) { return fmt::format("loss_{}", info.param); });

TEST_P(MieruLossy, CarriesAStreamThroughLostDatagrams) {
  const auto inbound = In([&] { pair_.EnterServer(); },
                          [&] {
                            return std::make_unique<EchoInbound>(
                                "type: mieru, transport: UDP, users: {alice: secret}",
                                NamespacePair::ServerLinkAddress().ToString(), kServerPort);
                          });
  const StreamPtr socket =
      Must(In([&] { pair_.EnterClient(); },
              [] {
                return ConnectUdp({NamespacePair::ServerLinkAddress(), kServerPort});
              }));
  const mieru::User alice{"alice", mieru::HashPassword("alice", "secret")};
  const mux::SessionPtr client = mieru::NewClientPacketUnderlay(socket, alice);
  const StreamPtr stream = Must(client->OpenStream());
  stream->SetDeadline(After(std::chrono::seconds(60)));
  ASSERT_OK(mieru::WriteRequest(*stream, mieru::Command::kConnect,
                                NetAddr::FromHost("example.com", 443)));
  ASSERT_OK(mieru::ReadReply(*stream));
  const TimePoint start = Now();
  EXPECT_OK(CheckEcho(*stream, 2 << 20));
  // A window that stays shut, or time-outs that pile up, would take minutes.
  EXPECT_LT(Now() - start, std::chrono::seconds(30));
  stream->Close();
  client->Close();
}

}  // namespace
}  // namespace kestrune::test
