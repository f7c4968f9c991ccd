#include "core/Corvane/listener/hysteria2/server.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "base/yaml.h"
#include "core/Corvane/listener/listener.h"
#include "platform/random.h"
#include "tests/support/protocols/rig.h"
#include "tests/support/result_matchers.h"

namespace kestrune::listener {
namespace {

using test::Must;

class NoTunnel final : public Tunnel {
 public:
  void HandleTCPConn(StreamPtr conn, MetadataPtr) override { conn->Close(); }
  void HandleUDPPacket(UDPPacketPtr, MetadataPtr) override {}
};

TEST(Hysteria2Inbound, GivesEachPortOfARangeItsOwnSocket) {
  const test::LocalCertificate tls;
  NoTunnel tunnel;
  // Three ports in a row that are free: a few tries at random.
  for (int attempt = 0; attempt < 10; ++attempt) {
    const auto first = static_cast<uint16_t>(20000 + platform::RandomBelow(30000));
    const InboundListenerPtr inbound = Must(ParseListener(Must(
        ParseYaml(fmt::format("{{name: in, type: hysteria2, listen: 127.0.0.1, port: '{}-{}', {}}}",
                              first, first + 2, tls.server_keys)))));
    if (!inbound->Listen(tunnel)) continue;
    EXPECT_EQ(inbound->Address(),
              fmt::format("127.0.0.1:{},127.0.0.1:{},127.0.0.1:{}", first, first + 1, first + 2));
    inbound->Close();
    return;
  }
  FAIL() << "no three free ports in a row";
}

}  // namespace
}  // namespace kestrune::listener
