// TrustTunnel and MASQUE, whose streams are HTTP CONNECTs or IP packets over HTTP/2 and HTTP/3,
// beside our Trojan pair: no other server of either is here.
#include "base/text.h"
#include "bench/core/cases.h"
#include "bench/core/pairs.h"
#include "core/Corvane/common/net/relay.h"
#include "core/runtime/socket.h"
#include "core/wire/ipstack/stack.h"
#include "tests/support/masque/service.h"
#include "tests/support/result_matchers.h"
#include "tests/support/tls/test_authority.h"

namespace kestrune::bench {
namespace {

using test::Must;
using test::RunningCore;

// A MASQUE service of our own for one client: it ends the tunnel's connections in a stack of its
// own and dials the origin for each, as it dials each CONNECT of the layer-4 mode.
struct MasqueRig {
  MasqueRig(const test::AccountKey& account, std::string_view network) {
    auto [tunnel_side, egress_side] = ipstack::MakeDevicePair(1500);
    egress = Must(ipstack::Stack::Start(
        egress_side, {.addresses = {IpAddr::V4(10, 0, 0, 1)}, .accept_tcp = [](StreamPtr conn) {
                        const Result<StreamPtr> out = ConnectTcp({}, conn->LocalAddr().endpoint());
                        if (out) Relay(*conn, **out);
                      }}));
    service = std::make_unique<test::MasqueService>(
        tunnel_side, [](const Context& ctx, const AddrPort& to) { return ConnectTcp(ctx, to); },
        account.public_der);
    client = std::make_unique<RunningCore>(fmt::format(
        "log-level: info\nrules: ['MATCH,out']\nproxies: [{{name: out, type: masque, server: "
        "127.0.0.1, port: {}, {}, ip: 172.16.0.2, network: '{}'}}]",
        service->port(), service->ProxyKeys(account), network));
  }
  ~MasqueRig() {
    client.reset();
    service.reset();
    egress->Close();
  }

  ipstack::StackPtr egress;
  std::unique_ptr<test::MasqueService> service;
  std::unique_ptr<RunningCore> client;
};

}  // namespace

void MeasureConnectTunnels(const Effort& effort) {
  const Origin origin;
  const test::TestCertificate issued = test::TestAuthority().Issue();
  const std::string keys = ServerKeys(issued.certificate, issued.private_key);
  const OurPair trojan = OurTrojanPair(keys);
  const Subject yardstick = {kOurTrojan, Through(*trojan.client, origin)};

  const std::string trusttunnel_server =
      "type: trusttunnel, users: [{username: u, password: secret}], " + keys + ", ";
  const std::string trusttunnel =
      "type: trusttunnel, username: u, password: secret, skip-cert-verify: true, ";
  const OurPair over_h2(trusttunnel_server + "network: [tcp]", trusttunnel + "quic: false");
  const OurPair over_h3(trusttunnel_server + "network: [udp]", trusttunnel + "quic: true");

  const test::AccountKey account;
  const MasqueRig masque_h3(account, "h3");
  const MasqueRig masque_h2(account, "h2");
  const MasqueRig masque_l4(account, "h3-l4proxy");
  for (const int streams : {1, 8}) {
    const std::string more = streams == 1 ? "" : ", 8 streams";
    // Both stacks of MASQUE's packet modes run in user space.
    CompareSpeeds(effort,
                  streams == 1 ? "One stream over TrustTunnel and MASQUE, beside our Trojan pair"
                               : "8 streams at once over TrustTunnel and MASQUE, beside our "
                                 "Trojan pair",
                  yardstick,
                  {{"TrustTunnel over HTTP/2" + more, Through(*over_h2.client, origin)},
                   {"TrustTunnel over HTTP/3" + more, Through(*over_h3.client, origin)},
                   {"MASQUE, CONNECT-IP over HTTP/3" + more, Through(*masque_h3.client, origin)},
                   {"MASQUE, CONNECT-IP over HTTP/2" + more, Through(*masque_h2.client, origin)},
                   {"MASQUE, a CONNECT a stream" + more, Through(*masque_l4.client, origin)}},
                  streams);
  }
}

}  // namespace kestrune::bench
