#include "core/Corvane/listener/trusttunnel/server.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "base/yaml.h"
#include "core/Corvane/component/dialer/dialer.h"
#include "core/Corvane/listener/listener.h"
#include "core/Corvane/transport/trusttunnel/client.h"
#include "core/runtime/socket.h"
#include "core/runtime/task.h"
#include "tests/support/protocols/rig.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/streams.h"

namespace kestrune::listener {
namespace {

using namespace std::chrono_literals;
using test::Must;

class EchoTunnel final : public Tunnel {
 public:
  void HandleTCPConn(StreamPtr conn, MetadataPtr) override { test::Echo(conn); }
  void HandleUDPPacket(UDPPacketPtr, MetadataPtr) override {}
};

class TrustTunnelInbound : public testing::Test {
 protected:
  InboundListenerPtr Start(std::string_view network) {
    InboundListenerPtr inbound = Must(ParseListener(Must(ParseYaml(
        fmt::format("{{name: in, type: trusttunnel, listen: 127.0.0.1, port: 0, network: [{}], "
                    "users: [{{username: alice, password: secret}}], {}}}",
                    network, tls_.server_keys)))));
    EXPECT_OK(inbound->Listen(tunnel_));
    return inbound;
  }

  std::shared_ptr<trusttunnel::Client> NewClient(const InboundListener& inbound) const {
    auto tls = std::make_shared<carrier::TLSConfig>();
    tls->host = "localhost";
    tls->skip_cert_verify = true;
    return Must(trusttunnel::Client::New({.dialer = dialer::NewDialer({}),
                                          .server = inbound.Address(),
                                          .username = "alice",
                                          .password = "secret",
                                          .tls = tls}));
  }

  const test::LocalCertificate tls_;
  EchoTunnel tunnel_;
};

// A stream under way holds Close up until it ends, for five seconds at most, and is ended then.
TEST_F(TrustTunnelInbound, CloseGivesStreamsUnderWayFiveSeconds) {
  for (const bool client_ends : {true, false}) {
    SCOPED_TRACE(client_ends ? "the client ends its stream" : "the stream stays");
    const InboundListenerPtr inbound = Start("tcp");
    const std::shared_ptr<trusttunnel::Client> client = NewClient(*inbound);
    const StreamPtr stream = Must(client->Dial({}, "example.com:80"));
    ASSERT_OK(test::CheckEcho(*stream, 1000));
    // Read before the client's second starts, which may be before Spawn returns.
    const TimePoint start = Now();
    if (client_ends) {
      Spawn([stream] {
        Sleep(1s);
        stream->Close();
      });
    }
    inbound->Close();
    const Duration took = Now() - start;
    if (client_ends) {
      EXPECT_GE(took, 900ms);
      EXPECT_LT(took, 4s);
    } else {
      EXPECT_GE(took, 4900ms);
      EXPECT_LT(took, 8s);
      // Both ways end once the grace is over.
      stream->SetReadDeadline(After(5s));
      uint8_t byte;
      EXPECT_FALSE(stream->Read({&byte, 1}));
    }
    client->Close();
  }
}

// Its addresses are those of the TCP side and then those of the QUIC side, which another socket
// that asks to share it may have.
TEST_F(TrustTunnelInbound, ListsBothSidesAndLetsItsUdpAddressBeShared) {
  const InboundListenerPtr inbound = Start("tcp, udp");
  const std::string address = inbound->Address();
  const std::vector<std::string_view> listed = Split(address, ",");
  ASSERT_EQ(listed.size(), 2u) << address;
  ASSERT_OK(ConnectTcp({}, Must(AddrPort::Parse(listed[0]))));
  const AddrPort udp = Must(AddrPort::Parse(listed[1]));
  EXPECT_FALSE(ListenUdp(udp)) << "an address that is not asked to be shared stays taken";
  EXPECT_OK(ListenUdp(udp, {.reuse_address = true}));
  inbound->Close();
}

}  // namespace
}  // namespace kestrune::listener
