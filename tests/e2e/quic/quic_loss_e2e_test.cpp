// Our QUIC client and server in two namespaces, with packets dropped and doubled by nftables
// between them and reordered by a layer under the client: a long transfer must still arrive byte
// for byte.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/scope_exit.h"
#include "core/runtime/socket.h"
#include "core/runtime/stream_layer.h"
#include "core/runtime/task_group.h"
#include "core/wire/crypto/digest.h"
#include "core/wire/quic/endpoint.h"
#include "platform/random.h"
#include "tests/support/netns/namespace_pair.h"
#include "tests/support/result_matchers.h"
#include "tests/support/tls/test_authority.h"

namespace kestrune::quic {
namespace {

using test::Must;
using test::NamespacePair;

// Holds back about one datagram in fifty, and lets it go after the next.
class Reordering final : public PacketStreamWrapper {
 public:
  using PacketStreamWrapper::PacketStreamWrapper;

  Result<Packet> ReadPacket() override {
    {
      const std::lock_guard lock(mutex_);
      if (released_) return std::exchange(released_, std::nullopt).value();
    }
    for (;;) {
      Packet packet = TRY(inner_->ReadPacket());
      const std::lock_guard lock(mutex_);
      if (held_) {
        released_ = std::exchange(held_, std::nullopt);
        return packet;
      }
      if (platform::RandomBelow(50) == 0) {
        held_ = std::move(packet);
        continue;
      }
      return packet;
    }
  }

 private:
  std::mutex mutex_;
  std::optional<Packet> held_;
  std::optional<Packet> released_;
};

class QuicLossTest : public testing::TestWithParam<int> {
 protected:
  const test::TestAuthority authority_;
  NamespacePair pair_{"quic"};
};

INSTANTIATE_TEST_SUITE_P(Loss, QuicLossTest, testing::Values(1, 5),
                         [](const auto& info) { return std::to_string(info.param) + "Percent"; });

TEST_P(QuicLossTest, TwentyMegabytesArriveWhole) {
  pair_.DropUdp(GetParam());
  pair_.DuplicateUdp(10);
  const auto [server_socket, client_socket] = pair_.OpenUdp();

  tls::ServerConfig server_tls = authority_.ServerConfig({"localhost"});
  server_tls.alpn = {"bulk"};
  const ListenerPtr listener = Must(Listen(server_socket, server_tls, {}));
  const Bytes payload = platform::RandomBytes(20 << 20);
  Status sent;
  TaskGroup tasks;
  // Also when a step below fails: the task uses the listener, the payload and the group.
  const ScopeExit stop([&] {
    listener->Close();
    tasks.Close();
  });
  tasks.Spawn([&] {
    auto connection = listener->Accept(tasks.context());
    if (!connection) return;
    auto stream = (*connection)->OpenStream();
    sent = stream ? (*stream)->Write(payload) : Status(Fail(stream.error()));
    if (sent) sent = (*stream)->CloseWrite();
    (void)Sleep((*connection)->context(), 60s);
  });

  tls::ClientConfig client_tls = authority_.ClientConfig("localhost");
  client_tls.alpn = {"bulk"};
  const ConnectionPtr client = Must(
      Dial(Context().WithTimeout(20s), std::make_shared<Reordering>(client_socket),
           AddrPort{NamespacePair::ServerLinkAddress(), server_socket->LocalAddr().endpoint().port},
           client_tls, {}));
  const StreamPtr stream = Must(client->AcceptStream(Context().WithTimeout(20s)));
  stream->SetReadDeadline(After(120s));
  const Bytes received = Must(ReadAll(*stream, 32 << 20));
  EXPECT_EQ(received.size(), payload.size());
  EXPECT_TRUE(crypto::Sha256(received) == crypto::Sha256(payload));
  const Stats stats = client->GetStats();
  RecordProperty("client_packets_lost", static_cast<int>(stats.packets_lost));
  client->CloseWithError(0, "");
  listener->Close();
  tasks.Close();
  EXPECT_OK(sent);
}

}  // namespace
}  // namespace kestrune::quic
