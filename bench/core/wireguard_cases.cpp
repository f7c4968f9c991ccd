// WireGuard: one download through our client to wireguard-go, beside a pair of wireguard-go devices
// through the same namespaces and the same server, which bounds both.
#include <unistd.h>

#include "base/encoding.h"
#include "base/yaml.h"
#include "bench/core/cases.h"
#include "bench/core/namespaces.h"
#include "core/Corvane/adapter/parser.h"
#include "core/wire/wireguard/noise.h"
#include "tests/support/netns/namespace_pair.h"
#include "tests/support/result_matchers.h"
#include "tests/support/wireguard/wireguard_go.h"

namespace kestrune::bench {
namespace {

using test::Must;
using test::NamespacePair;
using wireguard::PublicKeyOf;

std::string Key64(const wireguard::Key& key) { return Base64Encode(key); }

// What the origin sends for `length` after a "D", read through the adapter, in MB/s.
double Download(Proxy& proxy, const AddrPort& origin, Duration length) {
  Metadata metadata{.network = NetWork::kTcp, .dst_ip = origin.addr, .dst_port = origin.port};
  const StreamPtr conn = Must(proxy.DialContext(Context().WithTimeout(10s), metadata));
  Must(conn->Write(AsBytes("D")));
  Bytes block(256 * 1024);
  double total = 0;
  const TimePoint start = Now();
  while (Now() - start < length) total += double(Must(conn->Read(block)));
  conn->Close();
  return total / 1e6 / std::chrono::duration<double>(Now() - start).count();
}

}  // namespace

void MeasureWireGuard(const Effort& effort) {
  PrintHeading("WireGuard, one stream from wireguard-go");
  const NamespacePair pair("bwg");
  const std::unique_ptr<Origin> origin = EnterWithOrigin(pair);
  const wireguard::Key server = wireguard::GeneratePrivateKey();
  const wireguard::Key ours = wireguard::GeneratePrivateKey();
  const wireguard::Key theirs = wireguard::GeneratePrivateKey();
  const test::WireGuardGoDevice server_device(
      pair.server(), fmt::format("ktbs{}", getpid() % 100000),
      fmt::format("[Interface]\nPrivateKey = {}\nListenPort = 51820\n"
                  "[Peer]\nPublicKey = {}\nAllowedIPs = 192.0.2.2/32\n"
                  "[Peer]\nPublicKey = {}\nAllowedIPs = 192.0.2.3/32\n",
                  Key64(server), Key64(PublicKeyOf(ours)), Key64(PublicKeyOf(theirs))),
      {"192.0.2.1/24"});
  const std::string service = NamespacePair::ServiceAddress().ToString();
  const test::WireGuardGoDevice client_device(
      pair.client(), fmt::format("ktbc{}", getpid() % 100000),
      fmt::format("[Interface]\nPrivateKey = {}\n[Peer]\nPublicKey = {}\n"
                  "Endpoint = {}:51820\nAllowedIPs = {}/32\n",
                  Key64(theirs), Key64(PublicKeyOf(server)),
                  NamespacePair::ServerLinkAddress().ToString(), service),
      {"192.0.2.3/24"});
  pair.InClient({"ip", "route", "add", service + "/32", "dev", client_device.name()});
  const ProxyPtr proxy = Must(adapter::ParseProxy(Must(ParseYaml(fmt::format(
      "{{name: wg, type: wireguard, server: {}, port: 51820, ip: 192.0.2.2, mtu: 1420, "
      "private-key: '{}', public-key: '{}'}}",
      NamespacePair::ServerLinkAddress().ToString(), Key64(ours), Key64(PublicKeyOf(server)))))));

  const std::vector<Route> routes = {Plain(origin->port(), service), Plain(0)};
  const AddrPort target{NamespacePair::ServiceAddress(), origin->port()};
  const std::vector<double> speeds = InTurns(effort, routes, [&](const Route& route) {
    if (&route == &routes[0]) return MegabytesPerSecond(route, 1, effort.length);
    return Download(*proxy, target, effort.length);
  });
  PrintFigure("a wireguard-go pair", speeds[0], "MB/s");
  PrintFigure("our client", speeds[1], "MB/s");
  PrintBeside({"WireGuard", speeds[1], "a wireguard-go pair", speeds[0], 0.8});
  proxy->Close();
}

}  // namespace kestrune::bench
