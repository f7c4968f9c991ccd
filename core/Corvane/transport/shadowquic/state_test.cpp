#include "core/Corvane/transport/shadowquic/state.h"

#include <gtest/gtest.h>

#include "core/Corvane/transport/shadowquic/protocol.h"
#include "core/runtime/socket.h"
#include "core/runtime/sync.h"
#include "core/runtime/task_group.h"
#include "core/wire/quic/endpoint.h"
#include "platform/this_process.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/tls/test_authority.h"
#include "tests/support/wait_for.h"

namespace kestrune::shadowquic {
namespace {

using test::Must;

// A QUIC connection on loopback, with an association at each end of one control stream.
class AssociationPair {
 public:
  // `uni_streams`: how many packet streams each end lets the other have open at once.
  explicit AssociationPair(UdpMode mode, uint64_t uni_streams = 100) {
    quic::Config config;
    config.datagrams = true;
    config.max_incoming_uni_streams = uni_streams;
    tls::ServerConfig server_tls = authority_.ServerConfig({"localhost"});
    server_tls.alpn = {"h3"};
    listener_ = Must(quic::Listen(Must(ListenUdp(test::Loopback())), server_tls, config));
    tls::ClientConfig client_tls = authority_.ClientConfig("localhost");
    client_tls.alpn = {"h3"};
    client_conn_ = Must(quic::Dial(ctx_, Must(ListenUdp(test::Loopback())),
                                   listener_->LocalAddr().endpoint(), client_tls, config));
    server_conn_ = Must(listener_->Accept(ctx_));
    client = ConnState::New(client_conn_);
    server = ConnState::New(server_conn_);
    control = Must(client_conn_->OpenStream());
    EXPECT_OK(WriteRequest(*control,
                           mode == UdpMode::kDatagram ? kCommandUdpDatagrams : kCommandUdpStreams,
                           AddrPort{IpAddr::AnyV4(), 0}));
    const quic::StreamPtr accepted = Must(server_conn_->AcceptStream(ctx_));
    EXPECT_EQ(Must(ReadBytes(*accepted, 8)).size(), 8u);
    client_side = Association::New(client, control, mode);
    server_side = Association::New(server, accepted, mode);
  }
  ~AssociationPair() {
    client_side->Close();
    server_side->Close();
    client->CloseWithError(0, "");
    listener_->Close();
  }

  const Context ctx_ = Context().WithTimeout(std::chrono::seconds(10));
  const test::TestAuthority authority_;
  quic::ListenerPtr listener_;
  quic::ConnectionPtr client_conn_;
  quic::ConnectionPtr server_conn_;
  quic::StreamPtr control;  // the client's end of the control stream
  ConnStatePtr client;
  ConnStatePtr server;
  AssociationPtr client_side;
  AssociationPtr server_side;
};

class AssociationTest : public testing::TestWithParam<UdpMode> {};
INSTANTIATE_TEST_SUITE_P(, AssociationTest, testing::Values(UdpMode::kDatagram, UdpMode::kStream),
                         [](const auto& info) {
                           return info.param == UdpMode::kDatagram ? "Datagrams" : "Streams";
                         });

TEST_P(AssociationTest, CarriesPacketsBothWaysWithTheirAddresses) {
  AssociationPair pair(GetParam());
  const NetAddr dns = Must(NetAddr::Parse("192.0.2.1:53"));
  const NetAddr named = NetAddr::FromHost("example.com", 443);
  for (const NetAddr& to : {dns, named, dns}) {
    ASSERT_OK(pair.client_side->WriteTo(AsBytes("ping"), to));
    pair.server_side->SetReadDeadline(After(std::chrono::seconds(5)));
    const Packet got = Must(pair.server_side->ReadPacket());
    EXPECT_EQ(got.addr, to);
    EXPECT_EQ(AsText(got.data.view()), "ping");
    ASSERT_OK(pair.server_side->WriteTo(AsBytes("pong"), to));
    pair.client_side->SetReadDeadline(After(std::chrono::seconds(5)));
    const Packet back = Must(pair.client_side->ReadPacket());
    EXPECT_EQ(back.addr, to);
    EXPECT_EQ(AsText(back.data.view()), "pong");
  }
  ASSERT_OK(pair.client_side->WriteTo({}, dns));
  pair.server_side->SetReadDeadline(After(std::chrono::seconds(5)));
  EXPECT_EQ(Must(pair.server_side->ReadPacket()).data.size(), 0u);

  pair.client_side->Close();
  pair.client_side->Close();
  EXPECT_TRUE(pair.client_side->WriteTo(AsBytes("x"), dns).error().Is(kErrClosed));
  EXPECT_TRUE(pair.client_side->WriteTo(Bytes(70'000), dns).error().Is(kErrPacketTooLarge));
  // The peer's association ends with it.
  pair.server_side->SetReadDeadline(After(std::chrono::seconds(5)));
  EXPECT_TRUE(pair.server_side->ReadPacket().error().Is(kErrClosed));
}

// A packet to a new address waits for the peer to let another stream open, within its write's
// deadline, and the packets to addresses whose streams are open go on meanwhile.
TEST(ShadowQuicState, PacketsGoOnWhileANewStreamWaitsForThePeer) {
  AssociationPair pair(UdpMode::kStream, 1);
  const NetAddr open = Must(NetAddr::Parse("192.0.2.1:53"));
  ASSERT_OK(pair.client_side->WriteTo(AsBytes("one"), open));
  pair.server_side->SetReadDeadline(After(std::chrono::seconds(5)));
  EXPECT_EQ(AsText(Must(pair.server_side->ReadPacket()).data.view()), "one");

  TaskGroup tasks;
  tasks.Spawn([&] {
    (void)pair.client_side->WriteTo(AsBytes("new"), Must(NetAddr::Parse("192.0.2.2:53")));
  });
  Sleep(std::chrono::milliseconds(100));
  Event open_done;
  tasks.Spawn([&] {
    EXPECT_OK(pair.client_side->WriteTo(AsBytes("two"), open));
    open_done.Set();
  });
  const bool went_on = bool(open_done.Wait(Context().WithTimeout(std::chrono::seconds(2))));
  EXPECT_TRUE(went_on);
  if (went_on) {
    EXPECT_EQ(AsText(Must(pair.server_side->ReadPacket()).data.view()), "two");
  }
  std::atomic<bool> timed_out = false;
  Event late_done;
  tasks.Spawn([&] {
    pair.client_side->SetWriteDeadline(After(std::chrono::milliseconds(200)));
    const Status sent =
        pair.client_side->WriteTo(AsBytes("late"), Must(NetAddr::Parse("192.0.2.3:53")));
    timed_out = !sent && sent.error().Is(kErrTimeout);
    late_done.Set();
  });
  EXPECT_TRUE(late_done.Wait(Context().WithTimeout(std::chrono::seconds(2))));
  EXPECT_TRUE(timed_out);
  pair.client_side->Close();
  tasks.Wait();
}

TEST(ShadowQuicState, HoldsThirtyTwoDatagramsForAnIdNotYetBound) {
  AssociationPair pair(UdpMode::kDatagram);
  for (uint8_t i = 0; i < 40; ++i) pair.server->FeedDatagram(9, Bytes{i});
  const NetAddr from = Must(NetAddr::Parse("192.0.2.1:53"));
  pair.server->StoreRecv(9, pair.server_side, from);
  for (uint8_t i = 0; i < 32; ++i) {
    pair.server_side->SetReadDeadline(After(std::chrono::seconds(1)));
    const Packet packet = Must(pair.server_side->ReadPacket());
    EXPECT_EQ(packet.data.view()[0], i);
    EXPECT_EQ(packet.addr, from);
  }
  pair.server_side->SetReadDeadline(After(std::chrono::milliseconds(100)));
  EXPECT_TRUE(pair.server_side->ReadPacket().error().Is(kErrTimeout));

  // All the ids of a connection hold at most a mebibyte.
  for (uint16_t id = 100; id < 200; ++id) pair.server->FeedDatagram(id, Bytes(20'000));
  pair.server->StoreRecv(150, pair.server_side, from);
  pair.server->StoreRecv(199, pair.server_side, from);
  pair.server_side->SetReadDeadline(After(std::chrono::seconds(1)));
  EXPECT_EQ(Must(pair.server_side->ReadPacket()).data.size(), 20'000u);  // of id 150
  pair.server_side->SetReadDeadline(After(std::chrono::milliseconds(100)));
  EXPECT_TRUE(pair.server_side->ReadPacket().error().Is(kErrTimeout));  // 199 came too late
}

// A peer that binds the same id again and again, as often as it likes, costs nothing more than
// binding it once.
TEST(ShadowQuicState, AnIdBoundAgainAndAgainIsKeptOnce) {
  AssociationPair pair(UdpMode::kDatagram);
  const NetAddr from = Must(NetAddr::Parse("192.0.2.1:53"));
  const size_t before = platform::HeapStatistics().in_use;
  {
    Bytes flood;
    for (int i = 0; i < 3'000'000; ++i) {
      flood.insert(flood.end(), {0x01, 192, 0, 2, 1, 0, 53, 0, 5});
    }
    ASSERT_OK(pair.control->Write(flood));
  }
  // A packet of another id, bound last, comes once every binding before it has been read.
  ASSERT_OK(WriteUDPControl(*pair.control, from, 6));
  ASSERT_TRUE(test::WaitFor([&] {
    (void)pair.client_conn_->SendDatagram(EncodeDatagram(6, AsBytes("end")));
    pair.server_side->SetReadDeadline(After(std::chrono::milliseconds(200)));
    return pair.server_side->ReadPacket().has_value();
  }));
  // Where each binding was kept, the three million of them held 6 MB for good; the stream's
  // buffers go as their bytes are acknowledged.
  EXPECT_TRUE(test::WaitFor([&] { return platform::HeapStatistics().in_use < before + (2 << 20); },
                            std::chrono::seconds(5)))
      << platform::HeapStatistics().in_use - before;
}

TEST(ShadowQuicState, HandsOutEveryIdOnceAndThenRefuses) {
  AssociationPair pair(UdpMode::kDatagram);
  for (int i = 0; i < 65536; ++i) ASSERT_EQ(Must(pair.client->AllocSendID()), i);
  EXPECT_TRUE(pair.client->AllocSendID().error().Is(kErrTooManyUdpContexts));
  pair.client->ReleaseSendIDs({7});
  EXPECT_EQ(Must(pair.client->AllocSendID()), 7);
}

TEST(ShadowQuicState, TheConnectionsEndClosesItsAssociations) {
  AssociationPair pair(UdpMode::kStream);
  pair.client->CloseWithError(0, "bye");
  EXPECT_TRUE(pair.client->closed());
  pair.client_side->SetReadDeadline(After(std::chrono::seconds(5)));
  EXPECT_TRUE(pair.client_side->ReadPacket().error().Is(kErrClosed));
  EXPECT_TRUE(test::WaitFor([&] { return pair.server->closed(); }));
}

}  // namespace
}  // namespace kestrune::shadowquic
