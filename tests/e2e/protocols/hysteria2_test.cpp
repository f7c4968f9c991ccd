// Our Hysteria 2 server with a client shaped as the protocol's own goes by default: passing for a
// browser, it leaves out max_datagram_frame_size and has no connection ID of its own.
#include <thread>

#include "core/Corvane/transport/hysteria2/client.h"
#include "core/Corvane/transport/hysteria2/server.h"
#include "core/runtime/socket.h"
#include "core/runtime/task_group.h"
#include "core/wire/quic/endpoint.h"
#include "tests/support/leak_check.h"
#include "tests/support/protocols/hysteria2_server.h"
#include "tests/support/protocols/rig.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/streams.h"

namespace kestrune::test {
namespace {

TEST(Hysteria2Server, CarriesDatagramsBothWaysForAClientThatGivesNoDatagramSize) {
  const LeakCheck leaks;
  const LocalCertificate certificate;
  const EchoInbound inbound(
      fmt::format("type: hysteria2, {}, users: {{alice: secret}}", certificate.server_keys));
  hysteria2::ClientOptions options;
  options.password = "secret";
  options.dial = [&](const Context& ctx) -> Result<quic::ConnectionPtr> {
    const PacketStreamPtr socket = TRY(ListenUdp(Loopback()));
    tls::ClientConfig tls = certificate.authority.ClientConfig("localhost");
    tls.alpn = {"h3"};
    quic::Config config;
    config.datagrams = true;
    config.max_datagram_frame_size = 0;
    config.zero_length_connection_id = true;
    return quic::Dial(ctx, socket, Loopback(inbound.port()), tls, config);
  };
  const hysteria2::ClientPtr client = hysteria2::Client::New(std::move(options));
  const PacketStreamPtr session = Must(client->ListenPacket({}));
  const NetAddr to = Must(NetAddr::Parse("[2001:db8::1]:53"));
  // The largest goes in fragments both ways.
  for (const size_t size : {size_t{1}, size_t{1000}, size_t{3000}}) {
    EXPECT_OK(CheckEcho(*session, to, size)) << size;
  }
  session->Close();
  client->Close();
  ASSERT_FALSE(inbound.Seen().empty());
  EXPECT_EQ(inbound.Seen().front().in_user, "alice");
}

// An interval longer than the clock can count is the longest there is, not one that wraps round
// below zero and moves without pause.
TEST(Hysteria2Adapter, TakesAHopIntervalBeyondTheClockAsTheLongest) {
  const LocalCertificate certificate;
  const auto counter = std::make_shared<SourceCounter>(Must(ListenUdp(Loopback())));
  const uint16_t port = counter->LocalAddr().port();
  hysteria2::ServerOptions options;
  options.authenticate = [](std::string_view) -> std::optional<std::string> { return "alice"; };
  options.on_stream = [](const std::string&, StreamPtr stream, const NetAddr&) { Echo(stream); };
  const Hysteria2Server server(counter, certificate.authority, std::move(options));
  for (const std::string_view interval : {"30", "10000000000", "18446744073709551615"}) {
    SCOPED_TRACE(interval);
    const ProxyPtr proxy = Must(NewProxy(
        port, fmt::format("type: hysteria2, password: p, sni: localhost, skip-cert-verify: true, "
                          "ports: '{}', hop-interval: '{}'",
                          port, interval)));
    EXPECT_OK(CheckTcp(*proxy, NetAddr::FromHost("example.com", 443), 1000));
    const size_t before = counter->sources();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(counter->sources(), before);
    proxy->Close();
  }
}

}  // namespace
}  // namespace kestrune::test
