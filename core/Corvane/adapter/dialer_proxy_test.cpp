// A `dialer-proxy` that leads back to the proxy, as one that names a group which picks that proxy
// does, fails the dial, whether the proxy reaches its server afresh or for connections it keeps.
#include "base/yaml.h"
#include "core/Corvane/adapter/parser.h"
#include "tests/support/result_matchers.h"

namespace kestrune::adapter {
namespace {

using test::Must;

// Hands out one proxy under every name, as a group that has picked it would.
class PickingTunnel final : public Tunnel {
 public:
  void HandleTCPConn(StreamPtr conn, MetadataPtr) override { conn->Close(); }
  void HandleUDPPacket(UDPPacketPtr, MetadataPtr) override {}
  ProxyPtr FindProxy(std::string_view) override { return picked; }

  ProxyPtr picked;
};

TEST(DialerProxy, ALoopThroughAGroupFailsTheDial) {
  const char* const kinds[] = {
      "type: snell, psk: p, version: 3",
      "type: snell, psk: p, version: 2",  // over a pool of reused connections
      "type: snell, psk: p, version: 4, reuse: true",
      "type: anytls, password: p",  // over a session kept for the next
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
    tunnel.picked = nullptr;
    EXPECT_THAT(test::ErrorText(conn), testing::HasSubstr("leads back to itself")) << kind;
  }
}

}  // namespace
}  // namespace kestrune::adapter
