// The adapter of Hysteria's first version against a server of it that follows the published
// layouts (no package here has one).
#include <thread>

#include "base/encoding.h"
#include "core/Corvane/transport/hysteria/obfs/obfuscator.h"
#include "core/runtime/socket.h"
#include "tests/support/leak_check.h"
#include "tests/support/protocols/hysteria_v1_server.h"
#include "tests/support/protocols/rig.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/streams.h"

namespace kestrune::test {
namespace {

// Ends in a comma and a space so that a test can append keys of its own, or nothing at all.
const std::string kClient =
    "type: hysteria, auth-str: pw, up: 10 Mbps, down: 20 Mbps, sni: localhost, "
    "skip-cert-verify: true, ";

// Each row starts a fresh server and client, so what the server has recorded belongs to that row
// alone.
TEST(HysteriaAdapter, CarriesStreamsAndDatagramsOverEachCarrier) {
  const LeakCheck leaks;
  // The key has to equal the "hidden" of the clients' obfs below, since both ends scramble with
  // it. Two rows share the one object.
  const auto xplus = std::make_shared<hysteria::XPlusObfuscator>(ToBytes("hidden"));
  const struct {
    std::string_view name;
    HysteriaV1Server::Options server;
    std::string client;
  } cases[] = {
      {"udp", {}, ""},
      {"xplus", {.obfs = xplus}, "obfs: hidden"},
      {"wechat", {.wechat = true}, "obfs-protocol: wechat-video"},
      {"wechat_xplus", {.obfs = xplus, .wechat = true}, "protocol: wechat-video, obfs: hidden"},
      {"fast_open", {}, "fast-open: true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, because the row is const and the credential, the same for every row, is added here
    // to match auth-str in kClient.
    HysteriaV1Server::Options options = c.server;
    options.auth = ToBytes("pw");
    const HysteriaV1Server server(options);
    const ProxyPtr proxy = Must(NewProxy(server.port(), kClient + c.client));
    EXPECT_OK(CheckTcp(*proxy, NetAddr::FromHost("example.com", 443), 1 << 20));
    EXPECT_OK(CheckUdp(*proxy, Must(NetAddr::Parse("192.0.2.1:53")), 8000));
    EXPECT_EQ(server.Requests(), std::vector<std::string>{"example.com:443"});
  }
}

TEST(HysteriaAdapter, SendsTheRatesAndTheCredentialItIsGiven) {
  // The credential ends in a byte that is no printable text, which is why the client gets it as
  // Base64 under auth. The server is given these bytes and not "ignored", so auth has to win over
  // auth-str.
  const HysteriaV1Server server({.auth = ToBytes("binary\x01")});
  const std::string auth = Base64Encode(ToBytes("binary\x01"));
  const ProxyPtr proxy = Must(NewProxy(
      server.port(), "type: hysteria, up: 10 Mbps, down: 20 Mbps, up-speed: 100, auth: '" + auth +
                         "', auth-str: ignored, sni: localhost, skip-cert-verify: true"));
  EXPECT_OK(CheckTcp(*proxy, Loopback(7), 1000));
  // Speeds below zero are none.
  const ProxyPtr unset =
      Must(NewProxy(server.port(),
                    "type: hysteria, up: 10 Mbps, down: 20 Mbps, up-speed: -1, down-speed: -100, "
                    "auth: '" +
                        auth + "', sni: localhost, skip-cert-verify: true"));
  EXPECT_OK(CheckTcp(*unset, Loopback(7), 1000));
  using Rates = std::pair<uint64_t, uint64_t>;
  // Bytes per second, upload first, in the order of the dials. up-speed: 100 overrides up: 100
  // Mbps is 100,000,000 / 8 = 12,500,000. With -1 the 10 Mbps of up stands, 1,250,000. Down is 20
  // Mbps both times, 2,500,000.
  const std::vector<Rates> expected = {{12'500'000, 2'500'000}, {1'250'000, 2'500'000}};
  EXPECT_EQ(server.Hellos(), expected);
}

// A move every so often, and never one after another without pause.
TEST(HysteriaAdapter, TakesANegativeHopIntervalAsUnset) {
  // Kept by the test as well as the server, so that the sources can be counted after the traffic.
  const auto counter = std::make_shared<SourceCounter>(Must(ListenUdp(Loopback())));
  const HysteriaV1Server server({.auth = ToBytes("pw"), .socket = counter});
  const ProxyPtr proxy = Must(NewProxy(
      server.port(), kClient + fmt::format("ports: '{}', hop-interval: -1", server.port())));
  EXPECT_OK(CheckTcp(*proxy, NetAddr::FromHost("example.com", 443), 1000));
  // Long enough for moves without pause to show as further sources, and far short of the first
  // regular one.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Ten seconds to the first move.
  EXPECT_EQ(counter->sources(), 1u);
}

TEST(HysteriaAdapter, RefusesWhatItCannotCarry) {
  // Messages are compared whole, so they must match the adapter's letter for letter; "<not ok>"
  // asks only for a failure. The second row shows that a valid up-speed doesn't rescue a bad up.
  const std::pair<std::string, std::string_view> cases[] = {
      {"type: hysteria, up: 0, down: 1", "invaild upload speed: 0"},
      {"type: hysteria, up: 0, up-speed: 10, down: 1", "invaild upload speed: 0"},
      {"type: hysteria, up: 1, down: x", "invaild download speed: x"},
      {"type: hysteria, up: 1, down: 1, auth: '!'", "<not ok>"},
  };
  for (const auto& [keys, expected] : cases) {
    const Result<ProxyPtr> proxy = NewProxy(1, keys);
    if (expected == "<not ok>") {
      EXPECT_FALSE(proxy) << keys;
    } else {
      EXPECT_EQ(ErrorText(proxy), expected) << keys;
    }
  }
  // Creation accepts faketcp, and only the dial refuses it. Port 1 needs no server, as creating a
  // proxy doesn't connect.
  const ProxyPtr faketcp = Must(NewProxy(1, kClient + "obfs-protocol: faketcp"));
  EXPECT_EQ(ErrorText(DialThrough(*faketcp, Loopback(7))),
            "faketcp is not supported on this platform");
  // Never connected: closing it says nothing.
  Must(NewProxy(1, kClient))->Close();
}

}  // namespace
}  // namespace kestrune::test
