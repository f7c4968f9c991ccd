// The core program itself, with a WireGuard proxy in its configuration: a connection to its mixed
// port goes out through the tunnel.
#include <gtest/gtest.h>

#include "tests/e2e/wireguard/echo_server.h"
#include "tests/support/core/core_process.h"

namespace kestrune::test {
namespace {

TEST(RealCore, SendsItsConnectionsThroughTheTunnel) {
  for (const bool obfuscated : {false, true}) {
    const Server server(obfuscated);
    const RunningCore core(fmt::format(R"(
      proxies:
        - {{name: wg, type: wireguard, server: 127.0.0.1, port: {}, ip: 192.0.2.2, udp: true,
           private-key: '{}', public-key: '{}'{}}}
      rules: ['MATCH,wg'])",
                                       server.port(), server.client_private, server.server_public,
                                       obfuscated ? R"(, amnezia-wg-option: {jc: 3, jmin: 40,
           jmax: 70, s1: 15, s2: 25, s4: 7, h1: 1000-1999, h2: '2000', h3: '3000',
           h4: 4000-4999, i1: '<b 0xfeed><r 10>', i2: '<t>'})"
                                                  : ""));
    const StreamPtr conn = Must(core.Connect(*NetAddr::Parse("198.51.100.9:7")));
    conn->SetDeadline(After(kPatience));
    EXPECT_OK(CheckEcho(*conn, 4 << 20)) << (obfuscated ? "obfuscated" : "plain");
  }
}

}  // namespace
}  // namespace kestrune::test
