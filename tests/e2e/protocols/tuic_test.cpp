// Our TUIC client against our TUIC server, both versions, both ways of relaying UDP and each
// congestion controller, over loopback.
#include "core/Corvane/transport/tuic/v4/protocol.h"
#include "core/runtime/task_group.h"
#include "tests/support/leak_check.h"
#include "tests/support/protocols/rig.h"
#include "tests/support/result_matchers.h"
#include "tests/support/streams.h"
#include "tests/support/wait_for.h"

namespace kestrune::test {
namespace {

constexpr std::string_view kUuid = "3b1e5f4c-8d21-4f6a-9c3e-7a2b8d9e0f11";

struct Shape {
  std::string_view name;
  std::string server;
  std::string client;
  std::string user;  // whom the server saw
  // A datagram that version 5 splits into fragments both ways; version 4 never splits one, so that
  // its datagrams must fit the path.
  size_t udp = 8000;
};

void PrintTo(const Shape& shape, std::ostream* out) { *out << shape.name; }

std::vector<Shape> Shapes() {
  const std::string users = fmt::format("users: {{{}: secret}}", kUuid);
  const std::string v5 = fmt::format("uuid: {}, password: secret", kUuid);
  const std::string user(kUuid);
  return {
      {"v5_native", users, v5, user},
      {"v5_streams", users, v5 + ", udp-relay-mode: quic", user},
      {"v5_cubic", users + ", congestion-controller: cubic", v5 + ", congestion-controller: cubic",
       user},
      {"v5_new_reno", users + ", congestion-controller: new_reno",
       v5 + ", congestion-controller: new_reno", user},
      {"v5_bbr_first_kind", users + ", congestion-controller: bbr_corvane_v1",
       v5 + ", congestion-controller: bbr_corvane_v1, cwnd: 10", user},
      {"v5_bbr_profile", users, v5 + ", congestion-controller: bbr, bbr-profile: aggressive", user},
      {"v5_small_frames", users + ", max-udp-relay-packet-size: 400",
       v5 + ", max-datagram-frame-size: 429", user},
      {"v5_udp_over_stream", users, v5 + ", udp-over-stream: true, udp-over-stream-version: 2",
       user},
      // A connection for each stream, so that the later ones resume with 0-RTT.
      {"v5_reduce_rtt", users, v5 + ", reduce-rtt: true, max-open-streams: 1", user},
      {"v4_native", "token: [other, sesame]", "token: sesame", "", 1100},
      {"v4_early", "token: [sesame]", "token: sesame, reduce-rtt: true", "", 1100},
      {"v4_streams", "token: [sesame]", "token: sesame, udp-relay-mode: quic", ""},
      {"v4_fast_open", "token: [sesame], congestion-controller: cubic",
       "token: sesame, fast-open: true, congestion-controller: new_reno", "", 1100},
      {"both_versions_v4", "token: [sesame], " + users, "token: sesame", "", 1100},
      {"both_versions_v5", "token: [sesame], " + users, v5, user},
  };
}

class TuicEnds : public testing::TestWithParam<Shape> {
 protected:
  ProxyPtr Client(std::string_view keys) const {
    return Must(NewProxy(inbound_.port(),
                         fmt::format("type: tuic, {}, {}", certificate_.client_keys, keys)));
  }

  const LeakCheck leaks_;
  const LocalCertificate certificate_;
  const EchoInbound inbound_{
      fmt::format("type: tuic, {}, {}", certificate_.server_keys, GetParam().server)};
  const NetAddr name_ = NetAddr::FromHost("example.com", 443);
  const NetAddr address_ = Must(NetAddr::Parse("[2001:db8::1]:53"));
};
INSTANTIATE_TEST_SUITE_P(, TuicEnds, testing::ValuesIn(Shapes()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(TuicEnds, CarryStreamsAndDatagramsAndSayWhoseTheyAre) {
  const ProxyPtr proxy = Client(GetParam().client);
  EXPECT_OK(CheckTcp(*proxy, name_, 2 << 20));
  // Several at once over the one connection.
  std::vector<StreamPtr> streams;
  for (int i = 0; i < 4; ++i) streams.push_back(Must(DialThrough(*proxy, name_)));
  for (const StreamPtr& stream : streams) EXPECT_OK(CheckEcho(*stream, 100'000));
  for (const StreamPtr& stream : streams) stream->Close();
  EXPECT_OK(CheckUdp(*proxy, address_, GetParam().udp));

  const std::vector<Metadata> seen = inbound_.Seen();
  EXPECT_GE(seen.size(), 6u);
  for (const Metadata& one : seen) {
    EXPECT_EQ(one.type, InboundType::kTuic);
    EXPECT_EQ(one.in_name, "in");
    EXPECT_EQ(one.in_user, GetParam().user);
    EXPECT_EQ(one.src_ip, IpAddr::LoopbackV4());
    if (one.network == NetWork::kUdp) {
      EXPECT_EQ(one.Destination(), address_);
    }
  }
}

TEST(TuicServer, RefusesWrongCredentialsAndServesNothing) {
  const LeakCheck leaks;
  const LocalCertificate certificate;
  const EchoInbound inbound(fmt::format("type: tuic, {}, token: [sesame], users: {{{}: secret}}",
                                        certificate.server_keys, kUuid));
  for (const std::string_view keys :
       {fmt::format("uuid: {}, password: wrong", kUuid), std::string("token: wrong"),
        std::string("uuid: 00000000-0000-0000-0000-000000000001, password: secret")}) {
    const ProxyPtr proxy = Must(
        NewProxy(inbound.port(), fmt::format("type: tuic, {}, {}", certificate.client_keys, keys)));
    EXPECT_FALSE(CheckTcp(*proxy, NetAddr::FromHost("example.com", 80), 1000)) << keys;
  }
  EXPECT_TRUE(inbound.Seen().empty());
}

// With fast open the first read takes the server's answer; a read deadline that the caller had set
// still holds after it, for the reads that follow.
TEST(TuicClient, AFastOpenConnectionKeepsItsCallersReadDeadline) {
  const LocalCertificate certificate;
  const EchoInbound inbound(
      fmt::format("type: tuic, {}, token: [sesame]", certificate.server_keys));
  const ProxyPtr proxy =
      Must(NewProxy(inbound.port(), fmt::format("type: tuic, {}, token: sesame, fast-open: true",
                                                certificate.client_keys)));
  const StreamPtr stream = Must(DialThrough(*proxy, NetAddr::FromHost("example.com", 80)));
  stream->SetReadDeadline(After(1s));
  ASSERT_OK(stream->Write(AsBytes("ping")));
  std::array<uint8_t, 4> echo;
  ASSERT_OK(ReadFull(*stream, echo));
  std::atomic<bool> done = false;
  TaskGroup watchdog;
  watchdog.Spawn([&] {
    if (!WaitFor([&] { return done.load(); }, 5s)) stream->Close();
  });
  const Result<size_t> more = stream->Read(echo);
  done = true;
  watchdog.Wait();
  ASSERT_FALSE(more);
  EXPECT_TRUE(more.error().IsTimeout()) << more.error().text();
  stream->Close();
}

TEST(TuicServer, OnlyServesTheVersionsItHasCredentialsFor) {
  const LocalCertificate certificate;
  const EchoInbound v5_only(
      fmt::format("type: tuic, {}, users: {{{}: secret}}", certificate.server_keys, kUuid));
  const ProxyPtr v4 = Must(NewProxy(
      v5_only.port(), fmt::format("type: tuic, {}, token: secret", certificate.client_keys)));
  EXPECT_FALSE(CheckTcp(*v4, NetAddr::FromHost("example.com", 80), 1000));
  EXPECT_TRUE(v5_only.Seen().empty());
}

TEST(TuicServer, RefusesUsersThatComeToTheSameUuid) {
  const LocalCertificate certificate;
  EXPECT_THAT(EchoInbound::Refusal(fmt::format("type: tuic, {}, users: {{alice: a, bob: b}}",
                                               certificate.server_keys)),
              testing::HasSubstr("have the same UUID 00000000-0000-0000-0000-000000000000"));
  EXPECT_THAT(EchoInbound::Refusal(fmt::format("type: tuic, {}, users: {{{}: a, '{{{}}}': b}}",
                                               certificate.server_keys, kUuid, kUuid)),
              testing::HasSubstr("have the same UUID"));
}

// Without a name in the hello the certificate is still checked as the settings say, for the sni or
// else the server: a pin of the authority holds for that name alone, and skip-cert-verify skips.
TEST(TuicClient, ChecksTheCertificateForItsNameAsConfiguredWithoutSendingIt) {
  const LocalCertificate certificate;
  const EchoInbound inbound(
      fmt::format("type: tuic, {}, token: [sesame]", certificate.server_keys));
  struct Case {
    std::string keys;
    std::string_view outcome;
  };
  const Case cases[] = {
      {certificate.client_keys, "<ok>"},
      {certificate.client_keys + ", sni: other.example.com", "not valid for other.example.com"},
      {"skip-cert-verify: true", "<ok>"},
      {"skip-cert-verify: true, sni: other.example.com", "<ok>"},
      {"sni: localhost", "unknown authority"},
  };
  for (const Case& c : cases) {
    const ProxyPtr proxy = Must(NewProxy(
        inbound.port(), fmt::format("type: tuic, token: sesame, disable-sni: true, {}", c.keys)));
    EXPECT_THAT(ErrorText(CheckTcp(*proxy, NetAddr::FromHost("example.com", 80), 100)),
                testing::HasSubstr(c.outcome))
        << c.keys;
  }
}

TEST(TuicClient, RefusesSettingsThatLeaveNoRoomOrNameNoEncoding) {
  struct Case {
    std::string_view keys;
    std::string_view refusal;
  };
  const Case cases[] = {
      {"token: t, max-datagram-frame-size: 27", "must exceed the packet header of 27 bytes"},
      {"uuid: u, max-datagram-frame-size: 20", "must exceed the packet header of 29 bytes"},
      {"uuid: u, max-udp-relay-packet-size: -1", "must not be negative"},
      {"uuid: u, udp-over-stream-version: 3", "unknown udp over stream protocol version: 3"},
      // One more than a QUIC integer holds.
      {"uuid: u, recv-window-conn: 4611686018427387904",
       "recv-window-conn must be at most 4611686018427387903, the most that QUIC carries: "
       "4611686018427387904"},
      {"token: t, recv-window: 4611686018427387904",
       "recv-window must be at most 4611686018427387903, the most that QUIC carries: "
       "4611686018427387904"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(ErrorText(NewProxy(1, fmt::format("type: tuic, {}", c.keys))),
                testing::HasSubstr(c.refusal))
        << c.keys;
  }
  EXPECT_OK(NewProxy(1, "type: tuic, uuid: u, max-datagram-frame-size: 30"));
  EXPECT_OK(NewProxy(1, "type: tuic, uuid: u, recv-window-conn: 4611686018427387903"));
}

}  // namespace
}  // namespace kestrune::test
