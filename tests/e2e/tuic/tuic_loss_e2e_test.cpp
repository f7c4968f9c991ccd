// Our TUIC and ShadowQUIC clients and servers in two namespaces, with datagrams dropped and
// doubled by nftables between them: streams arrive whole, and in good time, under every congestion
// controller; UDP packets carried in datagrams arrive whole or not at all (TUIC's fragments and
// all), and those carried on streams all arrive.
#include <gtest/gtest.h>

#include <set>

#include "core/Corvane/transport/shadowquic/client.h"
#include "core/Corvane/transport/shadowquic/dial.h"
#include "core/Corvane/transport/shadowquic/server.h"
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
// Three streams of 2 MiB each way through 2% loss take a tenth of a second, or under two at
// Brutal's 30 Mbit/s; a window that stays shut, or time-outs that pile up, would take far longer.
constexpr auto kStreamsBound = std::chrono::seconds(15);

// A server's: every stream echoed, every packet sent back whence it came.
Handlers EchoHandlers() {
  return {
      .tcp =
          [](StreamPtr conn, const NetAddr&, const std::string&) {
            (void)Spawn([conn = std::move(conn)] {
              test::Echo(conn);
              conn->Close();
            });
          },
      .udp =
          [](RelayedPacket packet) {
            (void)Spawn([packet = std::move(packet)] {
              (void)packet.replies->WriteBack(packet.payload, packet.target);
            });
          },
  };
}

// Three streams at once, each of 2 MiB, echoed whole within the bound.
template <typename Client>
void CheckStreams(Client& client, const Context& ctx) {
  const Metadata web{.network = NetWork::kTcp, .dst_port = 443, .host = "example.com"};
  const TimePoint start = Now();
  std::vector<StreamPtr> streams;
  for (int i = 0; i < 3; ++i) streams.push_back(Must(client.DialContext(ctx, web)));
  for (const StreamPtr& stream : streams) EXPECT_OK(test::CheckEcho(*stream, 2 << 20));
  for (const StreamPtr& stream : streams) stream->Close();
  EXPECT_LT(Now() - start, kStreamsBound);
}

// What a packet that was never sent has in common with those that were: the longest start and
// the longest end that it shares with any, which tell a splice of two from bytes gone wrong.
std::string Unlike(ByteView got, const std::set<Bytes>& sent) {
  size_t head = 0, tail = 0;
  for (const Bytes& one : sent) {
    const size_t n = std::min(one.size(), got.size());
    size_t h = 0, t = 0;
    while (h < n && one[h] == got[h]) ++h;
    while (t < n && one[one.size() - 1 - t] == got[got.size() - 1 - t]) ++t;
    head = std::max(head, h);
    tail = std::max(tail, t);
  }
  return fmt::format("{} bytes, the first {} and the last {} as in a packet sent", got.size(), head,
                     tail);
}

// Thirty packets of `size`: those that come back come whole, once, and from the target; over
// streams, all of them come back.
template <typename Client>
void CheckPackets(Client& client, const Context& ctx, size_t size, bool on_streams) {
  const NetAddr target = Must(NetAddr::Parse("192.0.2.7:53"));
  const PacketStreamPtr packets = Must(client.ListenPacket(ctx, {.network = NetWork::kUdp}));
  std::set<Bytes> sent;
  for (int i = 0; i < 30; ++i) {
    const Bytes payload = platform::RandomBytes(size);
    sent.insert(payload);
    ASSERT_OK(packets->WriteTo(payload, target));
  }
  // Lost ones are given up on a second after the last that came.
  size_t arrived = 0;
  std::set<Bytes> echoes;
  packets->SetReadDeadline(After(std::chrono::seconds(3)));
  while (arrived < sent.size()) {
    const Result<Packet> echoed = packets->ReadPacket();
    if (!echoed) break;
    EXPECT_EQ(echoed->addr, target);
    EXPECT_TRUE(sent.contains(ToBytes(echoed->data.view()))) << Unlike(echoed->data.view(), sent);
    EXPECT_TRUE(echoes.insert(ToBytes(echoed->data.view())).second) << "a packet came twice";
    ++arrived;
    packets->SetReadDeadline(After(std::chrono::seconds(1)));
  }
  if (on_streams) {
    EXPECT_EQ(arrived, sent.size());
  } else {
    EXPECT_GT(arrived, 0u);
  }
  packets->Close();
}

// The namespaces and the server's socket on its side of the link.
template <typename Param>
class LossyLink : public testing::TestWithParam<Param> {
 protected:
  LossyLink() {
    pair_.DropUdp(2);
    pair_.DuplicateUdp(10);
    auto [socket, unused] = pair_.OpenUdp();
    unused->Close();
    server_socket_ = std::move(socket);
    server_addr_ = {NamespacePair::ServerLinkAddress(), server_socket_->LocalAddr().port()};
  }

  PacketStreamPtr ClientSocket() const {
    auto [unused, socket] = pair_.OpenUdp();
    unused->Close();
    return socket;
  }

  const test::TestAuthority authority_;
  NamespacePair pair_{"tuic"};
  PacketStreamPtr server_socket_;
  AddrPort server_addr_;
  const Context ctx_ = Context().WithTimeout(std::chrono::seconds(30));
};

struct Shape {
  std::string_view name;
  int version;
  UdpRelayMode mode;
  std::string_view congestion;
  std::string_view bbr_profile = "";
  int cwnd = 0;  // packets; 0 is the default of 32
};

void PrintTo(const Shape& shape, std::ostream* out) { *out << shape.name; }

constexpr Shape kShapes[] = {
    {"v5_datagrams_cubic", 5, UdpRelayMode::kNative, "cubic"},
    {"v5_streams_new_reno", 5, UdpRelayMode::kQuic, "new_reno"},
    {"v5_datagrams_bbr", 5, UdpRelayMode::kNative, "bbr"},
    {"v5_streams_bbr_aggressive", 5, UdpRelayMode::kQuic, "bbr", "aggressive"},
    {"v5_datagrams_bbr_second_kind", 5, UdpRelayMode::kNative, "bbr_corvane_v2"},
    // A small first window, which loss must not keep small.
    {"v4_datagrams_bbr_first_kind_small_window", 4, UdpRelayMode::kNative, "bbr_corvane_v1", "",
     10},
    {"v4_streams_bbr_second_kind", 4, UdpRelayMode::kQuic, "bbr_corvane_v2"},
    {"v4_datagrams_new_reno", 4, UdpRelayMode::kNative, "new_reno"},
    {"v4_streams_cubic", 4, UdpRelayMode::kQuic, "cubic"},
};

class TuicLossTest : public LossyLink<Shape> {
 protected:
  void SetUp() override {
    ServerOption option;
    option.tls = authority_.ServerConfig({"localhost"});
    option.tls.alpn = {"h3"};
    option.quic.datagrams = true;
    option.tokens = {v4::GenTKN("sesame")};
    option.users = {{Must(UUID::Parse(kUuid)), "secret"}};
    option.congestion_controller = std::string(GetParam().congestion);
    option.bbr_profile = std::string(GetParam().bbr_profile);
    option.cwnd = GetParam().cwnd;
    option.authentication_timeout = std::chrono::seconds(5);
    option.handlers = EchoHandlers();
    server_ = Must(Server::New(std::move(option), server_socket_));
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
    tls::ClientConfig tls = authority_.ClientConfig("localhost");
    tls.alpn = {"h3"};
    quic::Config config;
    config.datagrams = true;
    quic::ConnectionPtr connection =
        TRY(quic::Dial(ctx, ClientSocket(), server_addr_, tls, config));
    SetCongestionController(*connection, GetParam().congestion, GetParam().cwnd,
                            std::string(GetParam().bbr_profile));
    return connection;
  }

  std::shared_ptr<Server> server_;
  std::shared_ptr<PoolClient> pool_;
};
INSTANTIATE_TEST_SUITE_P(, TuicLossTest, testing::ValuesIn(kShapes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(TuicLossTest, StreamsArriveWholeAndPacketsWholeOrNotAtAll) {
  CheckStreams(*pool_, ctx_);
  // Version 5 splits these into three fragments each way; version 4 must fit them in one. Over
  // streams nothing is split.
  const bool on_streams = GetParam().mode == UdpRelayMode::kQuic;
  const size_t size = on_streams ? 8000 : GetParam().version == 5 ? 3000 : 1000;
  CheckPackets(*pool_, ctx_, size, on_streams);
}

// ShadowQUIC: the controller that the configuration names, or Brutal where both ends give rates.
struct ShadowShape {
  std::string_view name;
  std::string_view congestion;
  uint64_t rate = 0;  // bytes per second, both ways and at both ends
  bool udp_over_stream = false;
};

void PrintTo(const ShadowShape& shape, std::ostream* out) { *out << shape.name; }

constexpr ShadowShape kShadowShapes[] = {
    {"bbr", "bbr"},
    {"cubic", "cubic"},
    {"new_reno_udp_over_stream", "new_reno", 0, true},
    {"brutal", "bbr", 30'000'000 / 8},
};

class ShadowQuicLossTest : public LossyLink<ShadowShape> {
 protected:
  void SetUp() override {
    const shadowquic::Bandwidth bandwidth{
        .congestion_controller = std::string(GetParam().congestion),
        .send_bps = GetParam().rate,
        .receive_bps = GetParam().rate};
    shadowquic::ServerOption option;
    tls::ServerConfig tls = authority_.ServerConfig({"localhost"});
    tls.alpn = {"h3"};
    option.tls = shadowquic::WithServerJls(std::move(tls), {{"alice", "secret"}});
    option.quic.datagrams = true;
    option.bandwidth = bandwidth;
    option.handlers = EchoHandlers();
    server_ = Must(shadowquic::Server::New(std::move(option), server_socket_));
    (void)Spawn([server = server_] { (void)server->Serve(); }, Placement::kNextLoop);

    client_ = std::make_unique<shadowquic::Client>(
        shadowquic::ClientOption{.dial = [this](const Context& ctx) { return Dial(ctx); },
                                 .udp_over_stream = GetParam().udp_over_stream,
                                 .bandwidth = bandwidth});
  }

  void TearDown() override {
    (void)client_->Close();
    server_->Close();
  }

  Result<quic::ConnectionPtr> Dial(const Context& ctx) {
    tls::ClientConfig tls = authority_.ClientConfig("localhost");
    tls.alpn = {"h3"};
    tls.min_version = tls::kVersionTls13;
    quic::Config config;
    config.datagrams = true;
    ClientSockets sockets(*this);
    const QuicDial dial = TRY(shadowquic::DialQuic(ctx, server_addr_.ToString(), {}, sockets, tls,
                                                   {"alice", "secret"}, config, false));
    return dial.connection;
  }

  // Opens the client's sockets in its namespace.
  class ClientSockets final : public PacketDialer {
   public:
    explicit ClientSockets(const ShadowQuicLossTest& test) : test_(test) {}
    Result<PacketStreamPtr> ListenPacket(const Context&, std::string_view, std::string_view,
                                         const AddrPort&) override {
      return test_.ClientSocket();
    }

   private:
    const ShadowQuicLossTest& test_;
  };

  std::shared_ptr<shadowquic::Server> server_;
  std::unique_ptr<shadowquic::Client> client_;
};
INSTANTIATE_TEST_SUITE_P(, ShadowQuicLossTest, testing::ValuesIn(kShadowShapes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(ShadowQuicLossTest, StreamsArriveWholeAndPacketsWholeOrNotAtAll) {
  CheckStreams(*client_, ctx_);
  // Datagrams are never split, so that they must fit the path; over a stream they need not.
  const bool on_streams = GetParam().udp_over_stream;
  CheckPackets(*client_, ctx_, on_streams ? 8000 : 1000, on_streams);
}

}  // namespace
}  // namespace kestrune::tuic
