#include "core/Corvane/adapter/outbound/built_in.h"

#include "core/Corvane/adapter/outbound/auto_close.h"
#include "core/Corvane/component/loopback/detector.h"
#include "core/Corvane/component/resolver/service.h"
#include "tests/support/held_dns.h"
#include "tests/support/leak_check.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/streams.h"
#include "tests/support/wait_for.h"

namespace kestrune::outbound {
namespace {

using namespace test;

Metadata To(const AddrPort& target) { return {.dst_ip = target.addr, .dst_port = target.port}; }

TEST(Direct, DialsItselfAndRefusesItsOwnConnections) {
  const LeakCheck leaks;
  const EchoServer tcp;
  const UdpEchoServer udp;
  const BasePtr direct = NewDirectWithOption(
      {.name = "d", .dialer_proxy = "ignored", .origin = {.provider_name = "p"}});
  Metadata stream_target = To(tcp.addr());
  const ConnPtr conn = Must(direct->DialContext({}, stream_target));
  EXPECT_OK(CheckEcho(*conn, 1000));
  conn->AppendToChains(*NewCompatible());
  EXPECT_EQ(conn->Chains(), (Chain{"d", "COMPATIBLE"}));
  EXPECT_EQ(conn->ProviderChains(), (Chain{"p", ""}));
  EXPECT_EQ(conn->RemoteDestination(), "127.0.0.1");

  // A client that was given the same port for a connection to somewhere else is no loop.
  Metadata looped = stream_target;
  looped.src_ip = IpAddr::LoopbackV4();
  looped.src_port = conn->LocalAddr().port();
  looped.in_port = tcp.port() + 1;
  EXPECT_OK(direct->DialContext({}, looped));
  looped.in_port = tcp.port();
  EXPECT_TRUE(FailedWith(direct->DialContext({}, looped), loopback::kErrReject));
  conn->Close();
  EXPECT_OK(direct->DialContext({}, looped));

  Metadata packet_target = To(udp.addr());
  const PacketConnPtr packets = Must(direct->ListenPacketContext({}, packet_target));
  EXPECT_OK(CheckEcho(*packets, udp.addr(), 100));
  looped.src_port = packets->LocalAddr().port();
  EXPECT_TRUE(FailedWith(direct->ListenPacketContext({}, looped), loopback::kErrReject));
}

TEST(Reject, EndsAtOncePlaysBackOrHolds) {
  const std::pair<RejectOption, std::string_view> cases[] = {
      {{.content_type = "a/b"}, ""},
      {{.status = 404, .drop = true},
       "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {{.content_type = "a/b", .body = "no", .body_base64 = "eWVz"},
       "HTTP/1.1 200 OK\r\nContent-Type: a/b\r\nContent-Length: 3\r\nConnection: close\r\n\r\nyes"},
      {{.status = 599, .body = "no", .body_base64 = "!"},
       "HTTP/1.1 599 \r\nContent-Length: 2\r\nConnection: close\r\n\r\nno"},
  };
  Metadata metadata;
  for (const auto& [option, expected] : cases) {
    const ConnPtr conn = Must(NewRejectWithOption(option)->DialContext({}, metadata));
    ASSERT_OK(conn->Write(AsBytes("request")));
    EXPECT_EQ(AsText(Must(ReadAll(*conn, 1000))), expected);
  }

  const ConnPtr held = Must(NewRejectDrop()->DialContext({}, metadata));
  held->SetReadDeadline(After(20ms));
  EXPECT_TRUE(FailedWith(ReadU8(*held), kErrTimeout));
  held->SetReadDeadline(kNoDeadline);
  Spawn([held] { held->Close(); });
  EXPECT_TRUE(FailedWith(ReadU8(*held), kErrClosed));
}

TEST(Rematch, ChangesWhatIsGivenEvenToNothing) {
  Metadata metadata{.rematch_name = "kept", .special_rules = "cleared"};
  ASSERT_OK(Must(NewRematch({.target_sub_rule = ""}))->DialContext({}, metadata));
  EXPECT_EQ(metadata.rematch_name, "kept");
  EXPECT_EQ(metadata.special_rules, "");
  EXPECT_FALSE(NewRematch({}));
}

// No service is installed, so each answer is a server failure.
TEST(Dns, AnswersStreamsAndDatagramsWhateverTheirDestination) {
  const LeakCheck leaks;
  const Bytes query = {0xab, 0xcd, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'a', 0, 0, 1, 0, 1};
  const Bytes answer = Must(resolver::RelayDnsPacket({}, query, 0));
  const BasePtr dns = NewDnsWithOption({});
  Metadata metadata{.host = "anywhere"};

  const PacketConnPtr packets = Must(dns->ListenPacketContext({}, metadata));
  ASSERT_OK(packets->WriteTo(query, metadata.AddrPort()));
  const Packet reply = Must(packets->ReadPacket());
  EXPECT_EQ(ToBytes(reply.data), answer);
  EXPECT_EQ(reply.addr.Host(), "127.0.0.2");
  packets->Close();
  EXPECT_TRUE(FailedWith(packets->WriteTo(query, reply.addr), kErrClosed));

  const ConnPtr conn = Must(dns->DialContext({}, metadata));
  ASSERT_OK(conn->Write(ByteWriter().Prefixed(2, query).view()));
  EXPECT_EQ(Must(ReadBytes(*conn, Must(ReadU16(*conn)))), answer);
}

// Each query waits for the upstream until it is let go, as those for names that no cache holds do.
TEST(Dns, HoldsABoundedNumberOfQueriesUnderWay) {
  const LeakCheck leaks;
  HeldDns upstream;
  Metadata metadata{.host = "anywhere"};
  const PacketConnPtr packets = Must(NewDnsWithOption({})->ListenPacketContext({}, metadata));
  for (int i = 0; i < 3000; ++i) ASSERT_OK(packets->WriteTo(HeldDns::kQuery, metadata.AddrPort()));
  EXPECT_FALSE(WaitFor([&] { return upstream.Most() > 1024; }, 500ms)) << upstream.Most();
  EXPECT_GT(upstream.Most(), 0);
  upstream.Release();
  EXPECT_OK(packets->ReadPacket());
  EXPECT_TRUE(WaitFor([&] { return upstream.UnderWay() == 0; }));
  packets->Close();
}

TEST(AutoClose, WaitsForTheLastConnection) {
  struct Counting : Base {
    Counting() : Base(AdapterType::kDirect, BasicOption()) {}
    Result<ConnPtr> DialContext(const Context&, Metadata&) override {
      return NewConn(std::make_shared<ScriptedStream>());
    }
    void Close() override { ++closes; }
    std::atomic<int> closes = 0;
  };
  const auto adapter = std::make_shared<Counting>();
  Metadata metadata;
  ConnPtr conn = Must(NewAutoCloseProxyAdapter(adapter)->DialContext({}, metadata));
  EXPECT_FALSE(WaitFor([&] { return adapter->closes > 0; }, 50ms));
  conn = nullptr;
  EXPECT_TRUE(WaitFor([&] { return adapter->closes == 1; }));
}

}  // namespace
}  // namespace kestrune::outbound
