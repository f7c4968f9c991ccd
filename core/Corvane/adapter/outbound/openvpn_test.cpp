#include "core/Corvane/adapter/outbound/openvpn.h"

#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/tls/test_authority.h"
#include "tests/support/wait_for.h"

namespace kestrune::outbound {
namespace {

using namespace std::chrono_literals;
using test::ErrorText;
using test::Must;

OpenVPNOption Option(uint16_t port) {
  static const test::TestAuthority authority;
  OpenVPNOption option;
  option.name = "vpn";
  option.server = "127.0.0.1";
  option.port = port;
  option.ca = authority.pem();
  option.username = "user";
  return option;
}

TEST(OpenVPNAdapter, RefusesBadOptions) {
  const struct {
    std::function<void(OpenVPNOption&)> change;
    std::string error;
  } rows[] = {
      {[](OpenVPNOption& o) { o.handshake_timeout = -1; },
       "openvpn handshake timeout must be non-negative"},
      {[](OpenVPNOption& o) { o.proto = "sctp"; },
       "unsupported openvpn proto \"sctp\": only udp and tcp are supported"},
      {[](OpenVPNOption& o) { o.ca.clear(); }, "openvpn config requires inline <ca> block"},
      {[](OpenVPNOption& o) {
         o.remote_dns_resolve = true;
         o.dns = {"bad://x"};
       },
       "DNS NameServer[0] unsupport scheme: bad"},
  };
  for (const auto& row : rows) {
    OpenVPNOption option = Option(1);
    row.change(option);
    EXPECT_EQ(ErrorText(NewOpenVPN(option)), row.error);
  }
  OpenVPNOption mixed = Option(1);
  mixed.proto = "TCP4-Client";
  EXPECT_OK(NewOpenVPN(mixed));
}

// A dial that gives up leaves the handshake to go on, within its own time-out, for the next dial.
TEST(OpenVPNAdapter, HandshakeOutlivesADialThatGivesUp) {
  const test::UdpServer silent([](PacketStream&, const Packet&) {});
  OpenVPNOption option = Option(silent.port());
  option.handshake_timeout = 2;
  const BasePtr adapter = Must(NewOpenVPN(option));
  Metadata metadata;
  ASSERT_OK(metadata.SetRemoteAddress("192.0.2.1:80"));
  const TimePoint start = Now();
  EXPECT_TRUE(test::FailedWith(adapter->DialContext(Context().WithTimeout(300ms), metadata),
                               kErrDeadlineExceeded));
  EXPECT_LT(Now() - start, 1s);
  EXPECT_TRUE(test::WaitFor([&] { return silent.received() >= 2; })) << "the reset is sent again";
  const int sent = silent.received();
  EXPECT_LE(sent, 4);
  // Past the handshake's own time-out the next dial starts afresh.
  Sleep(2500ms);
  const int before = silent.received();
  EXPECT_FALSE(adapter->DialContext(Context().WithTimeout(300ms), metadata));
  EXPECT_TRUE(test::WaitFor([&] { return silent.received() > before; }));
  adapter->Close();
  EXPECT_TRUE(
      test::FailedWith(adapter->DialContext(Context().WithTimeout(300ms), metadata), kErrCanceled));
}

}  // namespace
}  // namespace kestrune::outbound
