// A `dialer-proxy` that leads back to the proxy, as one that names a group which picks that proxy
// does, fails the dial, whether the proxy reaches its server afresh or for connections it keeps.
#include "base/yaml.h"
#include "core/Corvane/adapter/parser.h"
#include "core/runtime/task_group.h"
#include "tests/support/dead_end_tunnel.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/wait_for.h"

namespace kestrune::adapter {
namespace {

using test::Must;

// Hands out one proxy under every name, as a group that has picked it would.
class PickingTunnel final : public test::DeadEndTunnel {
 public:
  ProxyPtr FindProxy(std::string_view) override { return picked; }

  ProxyPtr picked;
};

TEST(DialerProxy, ALoopThroughAGroupFailsTheDial) {
  const char* const kinds[] = {
      "type: snell, psk: p, version: 3",
      "type: snell, psk: p, version: 2",  // over a pool of reused connections
      "type: snell, psk: p, version: 4, reuse: true",
      "type: anytls, password: p",  // over a session kept for the next
      // Over one connection or session that every dial shares, and that one dial makes while the
      // others wait for it.
      "type: ssh, username: u, password: p",
      "type: ss, cipher: aes-128-gcm, password: p, smux: {enabled: true}",
      "type: trojan, password: p, network: grpc",
      "type: vless, uuid: 00000000-0000-0000-0000-000000000001, network: xhttp, alpn: [h3], "
      "tls: true, udp: true",
      "type: hysteria2, password: p",
      "type: hysteria, up: 10, down: 10",
      "type: trusttunnel, username: u, password: p",
      "type: shadowquic, username: u, password: p",
      "type: tuic, uuid: 00000000-0000-0000-0000-000000000001, password: p",
  };
  for (const char* kind : kinds) {
    PickingTunnel tunnel;
    const ProxyPtr proxy =
        Must(ParseProxy(Must(ParseYaml(fmt::format(
                            "{{name: p, server: 127.0.0.1, port: 1, dialer-proxy: g, {}}}", kind))),
                        {.tunnel = &tunnel}));
    tunnel.picked = proxy;
    Metadata metadata{.dst_port = 80, .host = "example.com"};
    const Result<ConnPtr> conn = proxy->DialContext(Context().WithTimeout(5s), metadata);
    EXPECT_THAT(test::ErrorText(conn), testing::HasSubstr("leads back to itself")) << kind;
    if (proxy->SupportUDP()) {
      Metadata datagrams{
          .network = NetWork::kUdp, .dst_ip = IpAddr::V4(192, 0, 2, 1), .dst_port = 53};
      const Result<PacketConnPtr> packets =
          proxy->ListenPacketContext(Context().WithTimeout(5s), datagrams);
      EXPECT_THAT(test::ErrorText(packets), testing::HasSubstr("leads back to itself")) << kind;
    }
    tunnel.picked = nullptr;
  }
}

// A WireGuard device opens its socket on a task of its own, so that a loop shows in no dial: each
// waits for a handshake that can't be sent, and only its deadline ends it.
TEST(DialerProxy, ALoopThroughAGroupOfAWireGuardProxyLeavesItsDialsTheirDeadlines) {
  PickingTunnel tunnel;
  const ProxyPtr proxy = Must(ParseProxy(
      Must(ParseYaml("{name: p, type: wireguard, server: 127.0.0.1, port: 1, dialer-proxy: g, "
                     "ip: 192.0.2.2, udp: true, "
                     "private-key: 'iIo4Rg3TJDgrA+a9O4gJhCIYN0hy9sIQC5WKnjc4a2k=', "
                     "public-key: 'DUIElhlrOk4Pu/oeMaLzbX9ej2lNll5vzM9IecCnAg4='}")),
      {.tunnel = &tunnel}));
  tunnel.picked = proxy;
  std::atomic<bool> ended = false;
  TaskGroup dialling;
  dialling.Spawn([&] {
    Metadata metadata{.dst_ip = IpAddr::V4(192, 0, 2, 1), .dst_port = 80};
    EXPECT_FALSE(proxy->DialContext(Context().WithTimeout(500ms), metadata));
    ended = true;
  });
  EXPECT_TRUE(test::WaitFor([&] { return ended.load(); }, 5s));
  proxy->Close();
  dialling.Wait();
  tunnel.picked = nullptr;
}

// The proxy beneath takes the connection for its association and doesn't answer for a long while: a
// dial of a proxy that hops between ports, whose first socket comes from that proxy, still ends at
// its deadline.
TEST(DialerProxy, ADialEndsAtItsDeadlineWhenTheProxyBeneathStalls) {
  const test::TcpServer silent([](const StreamPtr& conn) {
    conn->SetReadDeadline(After(8s));
    std::array<uint8_t, 64> ignored;
    while (conn->Read(ignored)) continue;
  });
  PickingTunnel tunnel;
  tunnel.picked = Must(ParseProxy(Must(ParseYaml(fmt::format(
      "{{name: s, type: socks5, server: 127.0.0.1, port: {}, udp: true}}", silent.port())))));
  const char* const kinds[] = {
      "type: hysteria2, password: p, ports: '40000-40001'",
      "type: hysteria, up: 10, down: 10, ports: '40000-40001'",
  };
  for (const char* kind : kinds) {
    const ProxyPtr proxy =
        Must(ParseProxy(Must(ParseYaml(fmt::format(
                            "{{name: p, server: 127.0.0.1, port: 1, dialer-proxy: g, {}}}", kind))),
                        {.tunnel = &tunnel}));
    std::atomic<bool> ended = false;
    TaskGroup dialling;
    dialling.Spawn([&] {
      Metadata metadata{.dst_port = 80, .host = "example.com"};
      EXPECT_FALSE(proxy->DialContext(Context().WithTimeout(500ms), metadata)) << kind;
      ended = true;
    });
    EXPECT_TRUE(test::WaitFor([&] { return ended.load(); }, 5s)) << kind;
    proxy->Close();
    dialling.Wait();
  }
  tunnel.picked = nullptr;
}

}  // namespace
}  // namespace kestrune::adapter
