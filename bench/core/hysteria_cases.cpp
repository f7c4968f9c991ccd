// Our Hysteria 2 pair, and our client of Hysteria's first version, beside our Trojan pair in the
// same run; and Hysteria 2's fixed rate held through a lossy link between two namespaces.
#include <thread>

#include "base/text.h"
#include "bench/core/cases.h"
#include "bench/core/pairs.h"
#include "core/Corvane/transport/hysteria2/client.h"
#include "core/Corvane/transport/hysteria2/server.h"
#include "core/runtime/socket.h"
#include "core/runtime/task_group.h"
#include "core/wire/quic/endpoint.h"
#include "tests/support/core/core_process.h"
#include "tests/support/netns/delaying.h"
#include "tests/support/netns/namespace_pair.h"
#include "tests/support/protocols/hysteria2_server.h"
#include "tests/support/protocols/hysteria_v1_server.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/tls/test_authority.h"

namespace kestrune::bench {
namespace {

using test::Must;
using test::NamespacePair;

// A stream read for `length` from a server that sends without end, at the rate that the client
// asked for, while nftables drops 2% of the datagrams each way and the client hears every one
// 20 ms late.
double BrutalThroughLoss(uint64_t rate, Duration length) {
  NamespacePair pair("hyb");
  pair.DropUdp(2);
  const auto [server_socket, client_socket] = pair.OpenUdp();
  const test::TestAuthority authority;
  const quic::Config config = test::Hysteria2Server::Datagrams();
  hysteria2::ServerOptions options;
  options.authenticate = [](std::string_view) -> std::optional<std::string> { return "u"; };
  options.on_stream = [](const std::string&, StreamPtr stream, const NetAddr&) {
    const Bytes chunk(64 << 10, 'q');
    while (stream->Write(chunk)) {
    }
    stream->Close();
  };
  const test::Hysteria2Server server(server_socket, authority, std::move(options));

  hysteria2::ClientOptions client_options;
  client_options.password = "p";
  client_options.recv_bps = rate;
  client_options.dial = [&](const Context& ctx) -> Result<quic::ConnectionPtr> {
    tls::ClientConfig tls = authority.ClientConfig("localhost");
    tls.alpn = {"h3"};
    return quic::Dial(
        ctx, std::make_shared<test::Delaying>(client_socket, 20ms),
        AddrPort{NamespacePair::ServerLinkAddress(), server_socket->LocalAddr().port()}, tls,
        config);
  };
  const hysteria2::ClientPtr client = hysteria2::Client::New(std::move(client_options));
  double speed = 0;
  TaskGroup reader;
  reader.Spawn([&] {
    const StreamPtr stream = Must(client->DialConn(Context().WithTimeout(10s), "sink:1"));
    std::vector<uint8_t> buffer(256 << 10);
    // The first second fills the window; the rate is what follows.
    const TimePoint warm = After(1s);
    while (Now() < warm) Must(stream->Read(buffer));
    size_t received = 0;
    const TimePoint begun = Now();
    while (Now() - begun < length) received += Must(stream->Read(buffer));
    speed = static_cast<double>(received) / std::chrono::duration<double>(Now() - begun).count();
    stream->Close();
  });
  reader.Wait();
  client->Close();
  return speed;
}

}  // namespace

void MeasureHysteria(const Effort& effort) {
  const Origin origin;
  const test::TestCertificate issued = test::TestAuthority().Issue();
  const std::string keys = ServerKeys(issued.certificate, issued.private_key);
  const OurPair trojan = OurTrojanPair(keys);
  const OurPair hysteria2("type: hysteria2, users: {u: secret}, " + keys,
                          "type: hysteria2, password: secret, skip-cert-verify: true");
  // No package here has a server of Hysteria's first version: the tests' own, which follows the
  // published layouts, relays for it. Both ends keep to the rate that the client asks for.
  const test::HysteriaV1Server hysteria_v1({.auth = ToBytes("pw"), .relay = true});
  const auto hysteria = ClientOf(hysteria_v1.port(),
                                 "type: hysteria, auth-str: pw, up: 1000 Mbps, down: 1000 Mbps, "
                                 "sni: localhost, skip-cert-verify: true");
  for (const int streams : {1, 8}) {
    // QUIC runs in user space, a packet at a time, and TCP in the kernel.
    CompareSpeeds(effort,
                  streams == 1 ? "One stream over Hysteria 2 and 1, beside our Trojan pair"
                               : "Eight streams at once over Hysteria 2 and 1, beside our Trojan "
                                 "pair",
                  {kOurTrojan, Through(*trojan.client, origin)},
                  {{streams == 1 ? "Hysteria 2" : "Hysteria 2, 8 streams",
                    Through(*hysteria2.client, origin)},
                   {streams == 1 ? "Hysteria at 1 Gbit/s" : "Hysteria at 1 Gbit/s, 8 streams",
                    Through(*hysteria, origin)}},
                  streams);
  }

  PrintHeading("Hysteria 2 with Brutal at 16 Mbit/s over a link with 2% loss");
  constexpr uint64_t kRate = 16'000'000 / 8;
  const double speed = BrutalThroughLoss(kRate, std::max<Duration>(effort.length * 3, 2s));
  PrintFigure("received", speed / 1e6, "MB/s");
  PrintAtLeast("of the set rate", speed / static_cast<double>(kRate), "x", 0.9);
}

}  // namespace kestrune::bench
