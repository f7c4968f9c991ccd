// Our TUIC client and server in two namespaces, with datagrams dropped by nftables between them:
// streams arrive whole under every congestion controller, UDP packets carried in datagrams arrive
// whole or not at all (fragments and all), and those carried on streams all arrive.
#include <gtest/gtest.h>

#include <set>

#include "core/Corvane/transport/tuic/common/quic.h"
#include "core/Corvane/transport/tuic/pool_client.h"
#include "core/Corvane/transport/tuic/server.h"
#include "core/runtime/socket.h"
#include "core/runtime/task.h"
#include "platform/random.h"
#include "tests/support/netns/namespace_pair.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/streams.h"
#include "tests/support/tls/test_authority.h"

namespace kestrune::tuic {
namespace {

using test::Must;
using test::NamespacePair;

constexpr std::string_view kUuid = "3b1e5f4c-8d21-4f6a-9c3e-7a2b8d9e0f11";

struct Shape {
  std::string_view name;
  int version;
  UdpRelayMode mode;
  std::string_view congestion;
};

void PrintTo(const Shape& shape, std::ostream* out) { *out << shape.name; }

constexpr Shape kShapes[] = {
    {"v5_datagrams_cubic", 5, UdpRelayMode::kNative, "cubic"},
    {"v5_streams_new_reno", 5, UdpRelayMode::kQuic, "new_reno"},
    {"v5_datagrams_bbr", 5, UdpRelayMode::kNative, "bbr"},
    {"v4_datagrams_bbr_first_kind", 4, UdpRelayMode::kNative, "bbr_corvane_v1"},
    {"v4_streams_bbr_second_kind", 4, UdpRelayMode::kQuic, "bbr_corvane_v2"},
};

class TuicLossTest : public testing::TestWithParam<Shape> {
 protected:
  void SetUp() override {
    pair_.DropUdp(2);
    auto [server_socket, unused] = pair_.OpenUdp();
    unused->Close();
    server_addr_ = {NamespacePair::ServerLinkAddress(), server_socket->LocalAddr().port()};

    ServerOption option;
    option.tls = authority_.ServerConfig({"localhost"});
    option.tls.alpn = {"h3"};
    option.quic.datagrams = true;
    option.tokens = {v4::GenTKN("sesame")};
    option.users = {{Must(UUID::Parse(kUuid)), "secret"}};
    option.congestion_controller = std::string(GetParam().congestion);
    option.authentication_timeout = std::chrono::seconds(5);
    option.handlers.tcp = [](StreamPtr conn, const NetAddr&, const std::string&) {
      (void)Spawn([conn = std::move(conn)] {
        test::Echo(conn);
        conn->Close();
      });
    };
    option.handlers.udp = [](RelayedPacket packet) {
      (void)Spawn([packet = std::move(packet)] {
        (void)packet.replies->WriteBack(packet.payload, packet.target);
      });
    };
    server_ = Must(Server::New(std::move(option), server_socket));
    (void)Spawn([server = server_] { (void)server->Serve(); }, Placement::kNextLoop);

    PoolClient::Options options;
    if (GetParam().version == 4) {
      options = v4::ClientOption{.token = v4::GenTKN("sesame"), .udp_relay_mode = GetParam().mode};
    } else {
      options = v5::ClientOption{.uuid = Must(UUID::Parse(kUuid)),
                                 .password = "secret",
                                 .udp_relay_mode = GetParam().mode};
    }
    pool_ = std::make_shared<PoolClient>(options, [this](const Context& ctx) { return Dial(ctx); });
  }

  void TearDown() override {
    pool_->Close();
    pool_.reset();
    server_->Close();
  }

  Result<quic::ConnectionPtr> Dial(const Context& ctx) {
    auto [unused, socket] = pair_.OpenUdp();
    unused->Close();
    tls::ClientConfig tls = authority_.ClientConfig("localhost");
    tls.alpn = {"h3"};
    quic::Config config;
    config.datagrams = true;
    quic::ConnectionPtr connection = TRY(quic::Dial(ctx, socket, server_addr_, tls, config));
    SetCongestionController(*connection, GetParam().congestion, 0, "");
    return connection;
  }

  const test::TestAuthority authority_;
  NamespacePair pair_{"tuic"};
  AddrPort server_addr_;
  std::shared_ptr<Server> server_;
  std::shared_ptr<PoolClient> pool_;
  const Context ctx_ = Context().WithTimeout(std::chrono::seconds(30));
};
INSTANTIATE_TEST_SUITE_P(, TuicLossTest, testing::ValuesIn(kShapes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(TuicLossTest, StreamsArriveWholeAndPacketsWholeOrNotAtAll) {
  const Metadata web{.network = NetWork::kTcp, .dst_port = 443, .host = "example.com"};
  std::vector<StreamPtr> streams;
  for (int i = 0; i < 3; ++i) streams.push_back(Must(pool_->DialContext(ctx_, web)));
  for (const StreamPtr& stream : streams) EXPECT_OK(test::CheckEcho(*stream, 2 << 20));
  for (const StreamPtr& stream : streams) stream->Close();

  // Version 5 splits these into three fragments each way; version 4 must fit them in one.
  const size_t size = GetParam().version == 5 ? 3000 : 1000;
  const NetAddr target = Must(NetAddr::Parse("192.0.2.7:53"));
  const PacketStreamPtr packets = Must(pool_->ListenPacket(ctx_, {.network = NetWork::kUdp}));
  std::set<Bytes> sent;
  for (int i = 0; i < 30; ++i) {
    const Bytes payload = platform::RandomBytes(size);
    sent.insert(payload);
    ASSERT_OK(packets->WriteTo(payload, target));
  }
  size_t arrived = 0;
  packets->SetReadDeadline(After(std::chrono::seconds(3)));
  while (const Result<Packet> echoed = packets->ReadPacket()) {
    EXPECT_EQ(echoed->addr, target);
    EXPECT_TRUE(sent.contains(ToBytes(echoed->data.view())));
    ++arrived;
  }
  if (GetParam().mode == UdpRelayMode::kQuic) {
    EXPECT_EQ(arrived, sent.size());
  } else {
    EXPECT_GT(arrived, 0u);
  }
  packets->Close();
}

}  // namespace
}  // namespace kestrune::tuic
