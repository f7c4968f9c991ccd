/*
 * Runs the trojan program against our own Trojan code over loopback TLS, once as the server and
 * once as the client. Both tests write the peer a JSON config into the certificate's folder, start
 * it on a free port and send traffic through the pair.
 */
#include "tests/interop/protocols/peers.h"

namespace kestrune::test {
namespace {

TEST(Trojan, WorksWithTheirServer) {
  const LocalCertificate tls;
  const Targets targets;
  const uint16_t port = FreePort();
  // The format string doubles its braces so that fmt leaves single ones in the JSON. The remote
  // port is where trojan hands a connection that isn't valid Trojan.
  const std::string config = fmt::format(
      R"({{"run_type": "server", "local_addr": "127.0.0.1", "local_port": {},
          "remote_addr": "127.0.0.1", "remote_port": {}, "password": ["secret"],
          "ssl": {{"cert": "{}", "key": "{}", "alpn": ["http/1.1"]}}}})",
      port, FreePort(), tls.certificate_file, tls.key_file);
  const Peer server({"trojan", "-c", tls.folder.Write("config.json", config)}, port);
  for (const std::string_view hello : {"none", "chrome"}) {
    const ProxyPtr proxy = Must(
        NewProxy(port, fmt::format("type: trojan, password: secret, sni: localhost, udp: true, {}, "
                                   "client-fingerprint: {}",
                                   tls.client_keys, hello)));
    EXPECT_OK(CheckTcp(*proxy, targets.tcp.addr()));
    EXPECT_OK(CheckUdp(*proxy, targets.udp.addr()));
  }
}

TEST(Trojan, WorksWithTheirClient) {
  const LocalCertificate tls;
  const EchoInbound inbound("type: trojan, users: [{password: secret}], " + tls.server_keys);
  const uint16_t port = FreePort();
  // In forward mode trojan sends whatever reaches local_port to the fixed target, through our
  // inbound.
  const std::string config = fmt::format(
      R"({{"run_type": "forward", "local_addr": "127.0.0.1", "local_port": {},
          "remote_addr": "127.0.0.1", "remote_port": {}, "password": ["secret"],
          "target_addr": "192.0.2.1", "target_port": 7,
          "ssl": {{"cert": "{}", "sni": "localhost"}}}})",
      port, inbound.port(), tls.authority_file);
  const Peer client({"trojan", "-c", tls.folder.Write("config.json", config)}, port);
  CheckForward(port, inbound, true);
}

}  // namespace
}  // namespace kestrune::test
