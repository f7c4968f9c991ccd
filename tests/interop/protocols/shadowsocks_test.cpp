/*
 * Runs our Shadowsocks client and server against the command-line programs of other projects, bare
 * and behind plugins, with everything on loopback. Where their program is the server, our proxy
 * dials it and it connects on to real echo servers. Where theirs is the client, ss-tunnel forwards
 * a local port to our EchoInbound, and CheckForward checks the echo and the destination that
 * arrived. A plugin adds one more process and port to the chain. Programs are started from the far
 * end towards the client, so that each finds the next one ready.
 */
#include "core/Corvane/transport/v2ray-plugin/plugin.h"
#include "tests/interop/protocols/peers.h"

namespace kestrune::test {
namespace {

// Each word becomes one argument, so a value with a space in it can't be passed this way.
std::vector<std::string> Command(std::string_view words) { return ToStrings(Fields(words)); }

// The password is fixed here and must match the one in our own configurations. The -u flag adds
// UDP to TCP.
std::string SsServer(uint16_t port, std::string_view method) {
  return fmt::format("ss-server -s 127.0.0.1 -p {} -m {} -k secret -u", port, method);
}

// Mind the two ports: server is the one it connects to (-p), port the one it listens on (-l). The
// -L destination is what it asks the server for, and CheckForward expects to see it.
std::string SsTunnel(uint16_t port, uint16_t server, std::string_view method) {
  return fmt::format("ss-tunnel -s 127.0.0.1 -p {} -m {} -k secret -b 127.0.0.1 -l {} -L {} -u",
                     server, method, port, kForwardedTo);
}

class ShadowsocksMethod : public testing::TestWithParam<std::string_view> {
 protected:
  // Used for our client and our server alike, so both sides of a test follow the method of the
  // current row.
  const std::string keys_ = fmt::format("cipher: {}, password: secret", GetParam());
  const uint16_t port_ = FreePort();
};
// The list covers the AEAD methods and the older stream ciphers, which frame their data
// differently. Hyphens aren't allowed in test names, so aes-128-gcm becomes aes_128_gcm.
INSTANTIATE_TEST_SUITE_P(
    , ShadowsocksMethod,
    testing::ValuesIn(Fields("aes-128-gcm aes-192-gcm aes-256-gcm chacha20-ietf-poly1305 "
                             "xchacha20-ietf-poly1305 aes-128-ctr aes-192-ctr aes-256-ctr "
                             "aes-128-cfb aes-192-cfb aes-256-cfb rc4-md5 chacha20 chacha20-ietf")),
    [](const auto& info) { return AsTestName(info.param); });

TEST_P(ShadowsocksMethod, WorksWithTheirServer) {
  const Targets targets;
  const Peer server(Command(SsServer(port_, GetParam())), port_);
  const ProxyPtr proxy = Must(NewProxy(port_, "type: ss, udp: true, " + keys_));
  EXPECT_OK(CheckTcp(*proxy, targets.tcp.addr()));
  EXPECT_OK(CheckUdp(*proxy, targets.udp.addr()));
}

TEST_P(ShadowsocksMethod, WorksWithTheirClient) {
  // The inbound is made first, as ss-tunnel needs its port on the command line.
  const EchoInbound inbound("type: shadowsocks, " + keys_);
  const Peer client(Command(SsTunnel(port_, inbound.port(), GetParam())), port_);
  CheckForward(port_, inbound, true);
}

TEST(ShadowsocksPlugin, WorksWithTheirServers) {
  const LocalCertificate tls;
  // Left open on purpose: each row that uses it adds its own keys and the closing brace.
  const std::string v2ray = "plugin: v2ray-plugin, plugin-opts: {mode: websocket, ";
  // Each row holds the plugin's program, the options it gets, and the keys that make our client
  // match them. The two have to agree: mux=0 on their side goes with mux: false on ours, and /ws
  // with /ws.
  const std::array<std::string, 3> cases[] = {
      {"obfs-server", "obfs=http", "plugin: obfs, plugin-opts: {mode: http}"},
      {"obfs-server", "obfs=tls", "plugin: obfs, plugin-opts: {mode: tls, host: example.com}"},
      {"ss-v2ray-plugin", "server;path=/ws", v2ray + "path: /ws}"},
      {"ss-v2ray-plugin", "server;mux=0", v2ray + "mux: false}"},
      {"ss-v2ray-plugin",
       fmt::format("server;tls;host=localhost;cert={};key={}", tls.certificate_file, tls.key_file),
       v2ray + "host: localhost, tls: true, " + tls.client_keys + "}"},
  };
  const Targets targets;
  for (const auto& [plugin, options, keys] : cases) {
    SCOPED_TRACE(keys);
    // Our client dials port, where the plugin takes off its disguise and passes the stream to
    // ss-server on inner, which connects to the target.
    const uint16_t inner = FreePort();
    const uint16_t port = FreePort();
    const Peer server(Command(SsServer(inner, "aes-128-gcm")), inner);
    // The plugin is started directly, with env setting the variables that a Shadowsocks server
    // would otherwise set for it. On the server's side, REMOTE is where the plugin listens and
    // LOCAL is where it passes streams on. The options stay one argument, so their semicolons meet
    // no shell.
    const Peer front({"env", "SS_REMOTE_HOST=127.0.0.1", fmt::format("SS_REMOTE_PORT={}", port),
                      "SS_LOCAL_HOST=127.0.0.1", fmt::format("SS_LOCAL_PORT={}", inner),
                      "SS_PLUGIN_OPTIONS=" + options, plugin},
                     port);
    const ProxyPtr proxy =
        Must(NewProxy(port, "type: ss, cipher: aes-128-gcm, password: secret, " + keys));
    // TCP alone is checked, since these plugins carry streams and not datagrams.
    EXPECT_OK(CheckTcp(*proxy, targets.tcp.addr()));
  }
}

// The plugin's server ends the sub-connection with an End frame when what it passes the stream to
// ends, with the error flag where that reset: the two read apart, as the end and as a reset.
TEST(ShadowsocksPlugin, TheEndsOfTheirV2rayPluginReadAsTheyWereMade) {
  for (const Ending how : {Ending::kClose, Ending::kAbort}) {
    SCOPED_TRACE(static_cast<int>(how));
    // Plays the part of ss-server. The pause after "hi" gives the plugin time to read it, because
    // a reset can discard data that hasn't been read yet and the client would then miss it.
    const TcpServer inner([&](const StreamPtr& conn) {
      if (ReadU8(*conn) && conn->Write(AsBytes("hi"))) Sleep(std::chrono::milliseconds(100));
      how == Ending::kAbort ? conn->Abort() : conn->Close();
    });
    const uint16_t port = FreePort();
    const Peer front({"env", "SS_REMOTE_HOST=127.0.0.1", fmt::format("SS_REMOTE_PORT={}", port),
                      "SS_LOCAL_HOST=127.0.0.1", fmt::format("SS_LOCAL_PORT={}", inner.port()),
                      "SS_PLUGIN_OPTIONS=server", "ss-v2ray-plugin"},
                     port);
    v2ray_plugin::Option option;
    option.websocket.host = "127.0.0.1";
    option.websocket.path = "/";
    // The End frame belongs to the multiplexing layer, so without mux there would be no such frame
    // to read.
    option.mux = true;
    const StreamPtr stream =
        Must(v2ray_plugin::NewV2rayObfs({}, Must(ConnectTcp({}, Loopback(port))), option));
    // The inner server waits for this byte before it answers and ends the connection. Reading "hi"
    // in full next leaves just the ending for CheckReadEnd.
    ASSERT_OK(stream->Write(AsBytes("!")));
    EXPECT_EQ(Must(ReadText(*stream, 2)), "hi");
    EXPECT_OK(CheckReadEnd(*stream, how));
    stream->Close();
  }
}

TEST(ShadowsocksPlugin, WorksWithTheirObfsClient) {
  for (const std::string_view mode : {"http", "tls"}) {
    SCOPED_TRACE(mode);
    const EchoInbound inbound(
        fmt::format("type: shadowsocks, cipher: aes-128-gcm, password: secret, "
                    "simple-obfs: {{enable: true, mode: {}}}",
                    mode));
    // The stream goes from ss-tunnel on port to obfs-local on inner and then to our inbound.
    // CheckForward is told to leave UDP out, as obfs-local takes TCP alone.
    const uint16_t inner = FreePort();
    const uint16_t port = FreePort();
    const Peer front(Command(fmt::format("obfs-local -s 127.0.0.1 -p {} -l {} --obfs {}",
                                         inbound.port(), inner, mode)),
                     inner);
    const Peer client(Command(SsTunnel(port, inner, "aes-128-gcm")), port);
    CheckForward(port, inbound, false);
  }
}

TEST(ShadowsocksPlugin, WorksWithTheirKcptun) {
  const Targets targets;
  const uint16_t inner = FreePort();
  const uint16_t port = FreePort();
  const Peer server(Command(SsServer(inner, "aes-128-gcm")), inner);
  // kcptun listens on UDP, so there is no TCP port for a Peer to wait on. KCP sends again what
  // goes unanswered, which covers a client that is a little early.
  const Process kcptun(Command(
      fmt::format("kcptun-server -l 127.0.0.1:{} -t 127.0.0.1:{} --key tunnel --smuxver 2 --quiet",
                  port, inner)));
  // The key and smuxver have to equal those on the server's command line.
  const ProxyPtr proxy =
      Must(NewProxy(port,
                    "type: ss, cipher: aes-128-gcm, password: secret, plugin: kcptun, "
                    "plugin-opts: {key: tunnel, smuxver: 2, mode: fast2}"));
  EXPECT_OK(CheckTcp(*proxy, targets.tcp.addr()));
}

TEST(ShadowsocksPlugin, WorksWithTheirKcptunClient) {
  const EchoInbound inbound(
      "type: shadowsocks, cipher: aes-128-gcm, password: secret, "
      "kcp-tun: {enable: true, key: tunnel, crypt: salsa20}");
  const uint16_t inner = FreePort();
  const uint16_t port = FreePort();
  // The client half takes TCP on inner, so here a Peer can wait for it. Its cipher must be named
  // as in the inbound's settings, salsa20 on both sides.
  const Peer front(Command(fmt::format("kcptun-client -l 127.0.0.1:{} -r 127.0.0.1:{} --key tunnel "
                                       "--crypt salsa20 --quiet",
                                       inner, inbound.port())),
                   inner);
  const Peer client(Command(SsTunnel(port, inner, "aes-128-gcm")), port);
  CheckForward(port, inbound, false);
}

}  // namespace
}  // namespace kestrune::test
