// One stream through our OpenVPN client to Debian's server, beside Debian's own client to the
// same server in the same run: the server bounds both, its one thread all but full with either
// client. A turn's speed is then the share of a processor that the scheduler gives that thread,
// which swings by a third from one turn to the next: only three times the turns give a steady
// median.
#include "base/text.h"
#include "bench/core/cases.h"
#include "bench/core/namespaces.h"
#include "tests/support/core/core_process.h"
#include "tests/support/netns/namespace_pair.h"
#include "tests/support/openvpn/server.h"

namespace kestrune::bench {

using test::NamespacePair;

void MeasureOpenVPN(const Effort& effort) {
  const NamespacePair pair("bench-vpn");
  const std::unique_ptr<Origin> origin = EnterWithOrigin(pair);
  const std::string service = NamespacePair::ServiceAddress().ToString();

  for (const char* proto : {"udp", "tcp"}) {
    const test::OpenVPNSetup setup{
        .proto = proto,
        // Debian's client reaches the origin through its adapter, and ours through its stack.
        // The two share a certificate, which the server would otherwise take for one client.
        .server_extra = fmt::format("push \"route {} 255.255.255.255\"\nduplicate-cn\n", service)};
    const test::OpenVPNServer server(pair, setup);
    const test::OpenVPNKernelClient theirs(pair, setup);
    const test::RunningCore ours(fmt::format(
        "log-level: error\nrules: ['MATCH,vpn']\nproxies: [{}]\n", test::OpenVPNProxy(setup)));
    PrintHeading(fmt::format("One stream over OpenVPN ({}, {}, tls-crypt) to Debian's server",
                             proto, setup.cipher));
    const std::vector<double> speeds = InTurns(
        effort,
        {Plain(origin->port(), service), ThroughHttpProxy(ours.port(), service, origin->port())},
        [&](const Route& route) { return MegabytesPerSecond(route, 1, effort.length); }, 3);
    PrintFigure("Debian's client", speeds[0], "MB/s");
    PrintFigure("our client", speeds[1], "MB/s");
    PrintBeside({fmt::format("OpenVPN over {}", proto == std::string_view("udp") ? "UDP" : "TCP"),
                 speeds[1], "Debian's client", speeds[0], 1});
  }
  pair.Leave();
}

}  // namespace kestrune::bench
