// The HTTP, SOCKS and mixed ports of the real core, and its adapters for other people's.
#include "base/json.h"
#include "base/text.h"
#include "core/Corvane/component/iface/iface.h"
#include "core/Corvane/transport/socks5/handshake.h"
#include "core/runtime/socket.h"
#include "core/wire/http/head_text.h"
#include "tests/support/core/core_process.h"
#include "tests/support/core/socks_flow.h"
#include "tests/support/http/http_server.h"
#include "tests/support/result_matchers.h"
#include "tests/support/streams.h"
#include "tests/support/tls/test_authority.h"

namespace kestrune {
namespace {

using test::FreePort;
using test::Loopback;
using test::Must;
using test::RunningCore;

// Starts a real core for each test, sends traffic into its local ports over loopback, and judges
// by what comes back, by what the far server saw or by the core's log. Curl drives the HTTP and
// SOCKS dialects and turns a failure into one fixed string, while Association and Echoes speak
// SOCKS5 directly for datagrams. Tests that change the configuration reload one running core, so a
// later step may rest on state that an earlier one left, and the steps keep their order. The last
// tests aim a core at itself and look for the refusal in its log through Refused.
const std::string kDirect = "rules: ['MATCH,DIRECT']\n";
// Bob's password is empty because SOCKS4a carries a user name and has no field for a password. The
// line break at the end lets tests append more settings, here and in kDirect.
const std::string kLogin = "authentication: ['ann:secret', 'bob:']\n";

// With -f, curl exits with an error on an HTTP status of 400 or more, so a refusal by the proxy
// and a broken transfer both come out as "<failed>", which no server here answers. Callers can
// then compare plain strings.
std::string Curl(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), {"curl", "-fsS"});
  return test::RunProgram(arguments).value_or("<failed>");
}

// Says what reached it of a request.
void Describe(http::Exchange& exchange) {
  const http::RequestHead& request = exchange.request();
  // The limit of 16,777,216 bytes leaves room for the 5,000,000 byte upload. A body that can't be
  // read counts as 0 bytes, so a broken upload shows as a wrong size.
  const Bytes body = ReadAll(exchange, 1 << 24).value_or(Bytes());
  // Both headers are meant for the proxy alone: the first by its nature, the second because the
  // client names it in its Connection header. The semicolon written after each answer keeps them
  // apart when one curl run fetches several URLs.
  const bool leaked = request.headers.Has("Proxy-Authorization") || request.headers.Has("Private");
  (void)exchange.Write(AsBytes(fmt::format("{} {} {}{};", request.method, request.target,
                                           body.size(), leaked ? " leaked" : "")));
}

// A SOCKS5 relay for datagrams belongs to the TCP connection that asked for it, so the connection
// is kept beside the address. Destroying the object gives up the association, though the copied
// address may still be of use where no login is needed.
struct Association {
  Association(uint16_t port, const auth::AuthUser* login)
      : control(Must(ConnectTcp({}, Loopback(port)))) {
    relay =
        Must(socks5::ClientHandshake(*control, Loopback(), socks5::Command::kUdpAssociate, login));
  }

  StreamPtr control;
  NetAddr relay;
};

// Whether a datagram sent through a SOCKS relay is echoed in time.
bool Echoes(const NetAddr& relay, const AddrPort& echo, Duration patience = test::kPatience) {
  // Each call opens a new socket, so a late answer to an earlier call can't be taken for this
  // one's.
  const PacketStreamPtr socket = Must(ListenUdp(Loopback()));
  Must(socket->WriteTo(Must(socks5::EncodeUDPPacket(echo, AsBytes("ping"))), relay));
  socket->SetReadDeadline(After(patience));
  Result<Packet> reply = socket->ReadPacket();
  // The decoding comes first because it also strips the SOCKS header from the data; only then does
  // the text compare equal to "ping".
  return reply && socks5::DecodeUDPPacket(reply->data) == NetAddr(echo) &&
         AsText(reply->data) == "ping";
}

TEST(LocalPorts, CurlGetsThroughInEveryDialectWithAndWithoutALogin) {
  const test::HttpServer site(Describe);
  const std::string url = fmt::format("http://localhost:{}/page?q", site.port());
  for (const bool login : {false, true}) {
    const RunningCore core(kDirect + (login ? kLogin : ""));
    // Each row holds a scheme, one more option and a login. --proxytunnel makes curl use CONNECT
    // where it would send a plain request, and -4 keeps curl, which resolves the name itself under
    // socks5, from choosing ::1 for localhost. The -s only fills the column, since Curl passes it
    // already.
    const std::tuple<std::string, std::string, std::string> dialects[] = {
        {"http", "-s", "ann:secret"},
        {"http", "--proxytunnel", "ann:secret"},
        {"socks4a", "-s", "bob:"},
        {"socks5", "-4", "ann:secret"},
        {"socks5h", "-s", "ann:secret"}};
    for (const auto& [scheme, option, user] : dialects) {
      SCOPED_TRACE(scheme + " " + option);
      const std::string proxy = core.ProxyUrl(scheme);
      // The server must see the bare path "/page?q", not the full URL that curl sends to an HTTP
      // proxy, and no proxy header, or " leaked" would follow the 0.
      EXPECT_EQ(Curl({"-x", proxy, option, url}), login ? "<failed>" : "GET /page?q 0;");
      if (!login) continue;
      EXPECT_EQ(Curl({"-x", proxy, option, "-U", user, url}), "GET /page?q 0;");
      EXPECT_EQ(Curl({"-x", proxy, option, "-U", "ann:wrong", url}), "<failed>");
    }
  }
}

TEST(LocalPorts, PlainRequestsShareConnectionsAndStreamTheirBodies) {
  const test::HttpServer site(Describe);
  const RunningCore core(kDirect);
  const test::TempDir files;
  const std::string upload = "@" + files.Write("upload", std::string(5'000'000, 'x')).string();
  // The first header has the body sent in chunks; with the second it goes with a Content-Length.
  // Both ways of framing must arrive whole.
  for (const char* header : {"-HTransfer-Encoding: chunked", "-HConnection: Private"}) {
    const int before = site.connections();
    EXPECT_EQ(Curl({"-x", core.ProxyUrl(), header, "--data-binary", upload, site.Url("/a"),
                    site.Url("/b")}),
              "POST /a 5000000;POST /b 5000000;");
    // The count of connections only grows, so it is compared with its value before this run. One
    // more for two requests means that the core sent /b over the connection it had used for /a.
    EXPECT_EQ(site.connections(), before + 1);
  }
  // Connection names Private as a header for this hop only, so the core must drop it before
  // passing the request on.
  EXPECT_EQ(Curl({"-x", core.ProxyUrl(), "-HConnection: Private", "-HPrivate: 1", site.Url()}),
            "GET / 0;");

  // The server stops after the first part of an answer. The core has to pass the break on, as a
  // clean end would let curl take "part" for the whole body.
  const test::HttpServer breaking([](http::Exchange& exchange) {
    (void)exchange.Write(AsBytes("part"));
    exchange.Close();
  });
  EXPECT_EQ(Curl({"-x", core.ProxyUrl(), breaking.Url()}), "<failed>");
}

TEST(LocalPorts, OneConnectionIsAnsweredRequestByRequest) {
  const test::HttpServer site(std::string{});
  const RunningCore core(kDirect + kLogin);
  BufferedConn client(Must(ConnectTcp({}, Loopback(core.port()))));
  // The steps share one connection and their order counts: the third passes with no login because
  // the second gave a good one, and the fourth shows that a wrong one is still refused after that.
  // Each refusal must leave the connection open for the next step. In the last, nothing listens on
  // the free port, hence 502.
  const std::tuple<std::string, std::string, int> steps[] = {
      {site.Url(), "", 407}, {site.Url(), http::BasicAuth("ann", "secret"), 200},
      {site.Url(), "", 200}, {site.Url(), http::BasicAuth("bob", "guess"), 403},
      {"/no-host", "", 400}, {fmt::format("http://127.0.0.1:{}/", FreePort()), "", 502},
  };
  for (const auto& [target, login, status] : steps) {
    ASSERT_OK(client.Write(AsBytes(fmt::format(
        "GET {} HTTP/1.1\r\nProxy-Connection: keep-alive\r\nProxy-Authorization: {}\r\n\r\n",
        target, login))));
    // Only the head is read, so a body in an answer would be taken for the start of the next one.
    EXPECT_EQ(Must(http::ReadResponseHead(client)).status, status) << target << " " << login;
  }
}

TEST(LocalPorts, BytesRightBehindAConnectOrAnUpgradeArrive) {
  const test::EchoServer echo;
  const test::HttpServer upgrading([](http::Exchange& exchange) {
    const StreamPtr conn = Must(exchange.TakeOver());
    if (conn->Write(AsBytes("HTTP/1.1 101 Switching Protocols\r\n\r\n"))) test::Echo(conn);
  });
  const RunningCore core(kDirect);
  for (const std::string& head :
       {fmt::format("CONNECT {} HTTP/1.1", echo.addr()),
        fmt::format("GET {} HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: x", upgrading.Url())}) {
    BufferedConn client(Must(ConnectTcp({}, Loopback(core.port()))));
    // The five bytes go out in the same write as the head, before any answer, so the core is
    // likely to read them together with it. They'd be lost if it dropped what it had read past the
    // blank line.
    ASSERT_OK(client.Write(AsBytes(head + "\r\n\r\nearly")));
    ASSERT_OK(http::ReadResponseHead(client));
    EXPECT_EQ(Must(test::ReadText(client, 5)), "early");
    // The same buffered client is used throughout, since reading the head may have taken in bytes
    // that follow it.
    EXPECT_OK(test::CheckEcho(client, 1 << 20));
  }
}

TEST(LocalPorts, DatagramsAreRelayedOnlyForThoseWhoMay) {
  const test::UdpEchoServer echo;
  RunningCore core(kDirect);
  // The association ends with this statement and only the address is kept. Without a login the
  // relay serves anyone, so the next check passes with no control connection open.
  const NetAddr relay = Association(core.port(), nullptr).relay;
  EXPECT_TRUE(Echoes(relay, echo.addr()));

  ASSERT_EQ(core.Reload(kDirect + "lan-disallowed-ips: [127.0.0.0/8]"), "");
  EXPECT_FALSE(Echoes(relay, echo.addr(), 300ms));
  EXPECT_FALSE(core.Connect(echo.addr()));

  ASSERT_EQ(core.Reload(kDirect + kLogin), "");
  // A datagram carries no login, so once one is required the relay drops those from an address
  // with no association.
  EXPECT_FALSE(Echoes(relay, echo.addr(), 300ms));
  const auth::AuthUser ann{"ann", "secret"};
  const Association association(core.port(), &ann);
  // Echoes sends from a socket that the association has never heard of, so the right to use the
  // relay goes by the client's address and not its port.
  EXPECT_TRUE(Echoes(relay, echo.addr()));
  association.control->Close();
  // The core learns of the close in its own time, so the relay is asked until it falls silent.
  EXPECT_TRUE(test::WaitFor([&] { return !Echoes(relay, echo.addr(), 300ms); }));

  ASSERT_EQ(core.Reload(kDirect + kLogin + "skip-auth-prefixes: [127.0.0.1/32]"), "");
  EXPECT_TRUE(Echoes(relay, echo.addr()));
}

// Datagrams that come together go on, and come back, in batches: none is lost or reordered.
TEST(LocalPorts, ABurstOfDatagramsComesBackWholeAndInOrder) {
  const test::UdpEchoServer echo;
  RunningCore core(kDirect);
  const Association association(core.port(), nullptr);
  const PacketStreamPtr socket = Must(ListenUdp(Loopback()));
  constexpr int kCount = 40;
  // All 40 are sent before the first answer is read, which lets them pile up in the core. The
  // numbers in the texts then show a loss or a swap at the first reply out of place.
  for (int i = 0; i < kCount; ++i) {
    const std::string text = fmt::format("datagram {}", i);
    ASSERT_OK(socket->WriteTo(Must(socks5::EncodeUDPPacket(echo.addr(), AsBytes(text))),
                              association.relay));
  }
  // One deadline covers all the replies together; it isn't renewed for each.
  socket->SetReadDeadline(After(test::kPatience));
  for (int i = 0; i < kCount; ++i) {
    Packet reply = Must(socket->ReadPacket());
    EXPECT_EQ(socks5::DecodeUDPPacket(reply.data), NetAddr(echo.addr()));
    EXPECT_EQ(AsText(reply.data), fmt::format("datagram {}", i));
  }
}

TEST(LocalPorts, NamedListenersAndForwardsFollowTheConfiguration) {
  const test::HttpServer site("served");
  // The UDP server takes the same address and port as the HTTP one, so that a single tcp/udp
  // tunnel entry reaches both.
  const test::UdpEchoServer echo(site.addr());
  const uint16_t port = FreePort();
  const auto with = [&](std::string_view options) {
    return fmt::format("{}listeners: [{{name: in, listen: 127.0.0.1, port: {}, {}}}]", kDirect,
                       port, options);
  };
  const auto fetch = [&](std::string_view scheme) {
    return Curl({"-x", fmt::format("{}://127.0.0.1:{}", scheme, port), site.Url()});
  };
  RunningCore core(with("type: socks"));
  // A listener of type socks serves the first fetch and refuses the second, and the two results
  // are joined into "served<failed>".
  EXPECT_EQ(fetch("socks5") + fetch("http"), "served<failed>");
  ASSERT_EQ(core.Reload(with("type: mixed")), "");
  EXPECT_EQ(fetch("http"), "served");

  // The reload itself succeeds although the listener can't start. The error goes to the log and
  // the port stays unserved until a later reload brings a valid listener.
  ASSERT_EQ(core.Reload(with("type: mixed, client-auth-type: require-any")), "");
  EXPECT_TRUE(core.WaitForLog("Listener in listen err: client-auth requires certificate"));
  EXPECT_EQ(fetch("http"), "<failed>");
  ASSERT_EQ(core.Reload(with("type: mixed")), "");
  EXPECT_EQ(fetch("http"), "served");

  // Drops the named listener first, so that its port is free when the tunnel asks for it.
  ASSERT_EQ(core.Reload(kDirect), "");
  ASSERT_EQ(
      core.Reload(kDirect + fmt::format("tunnels: ['tcp/udp,127.0.0.1:{},{}']", port, site.addr())),
      "");
  // There is no proxy in this request: the tunnel's port itself stands in for the server.
  EXPECT_EQ(Curl({fmt::format("http://127.0.0.1:{}/", port)}), "served");
  EXPECT_OK(test::CheckEcho(*Must(ListenUdp({})), Loopback(port), 100));
}

TEST(LocalPorts, APortPassesToAnotherListenerInOneReload) {
  const test::HttpServer site("served");
  RunningCore core(kDirect);
  const uint16_t p = core.port();
  const uint16_t q = FreePort();
  const auto fetch = [&](std::string_view scheme, uint16_t port) {
    return Curl({"-x", fmt::format("{}://127.0.0.1:{}", scheme, port), site.Url()});
  };
  // Each takes over a port that the one before holds elsewhere.
  const std::tuple<std::string, uint16_t, uint16_t> moves[] = {
      {fmt::format("mixed-port: 0\nport: {}", p), p, 0},
      {fmt::format("mixed-port: 0\nport: {}\nsocks-port: {}", q, p), q, p},
      {fmt::format("mixed-port: 0\nport: {}\nsocks-port: {}", p, q), p, q},
      {fmt::format("mixed-port: 0\nlisteners: [{{name: in, type: socks, port: {}}}]", p), 0, p},
      {fmt::format("mixed-port: {}", p), p, p},
  };
  // Each row gives the ports to set, then the port that must speak HTTP and the one that must
  // speak SOCKS, with 0 for none. The third move swaps p and q, so neither new listener could open
  // while both old ones are still held.
  for (const auto& [ports, http, socks] : moves) {
    SCOPED_TRACE(ports);
    ASSERT_EQ(core.Reload(kDirect + ports), "");
    if (http != 0) {
      EXPECT_EQ(fetch("http", http), "served");
    }
    if (socks != 0) {
      EXPECT_EQ(fetch("socks5", socks), "served");
    }
  }
}

TEST(LocalPorts, TheAdaptersWorkWithTinyproxyAndMicrosocks) {
  const test::TempDir files;
  const uint16_t http_port = FreePort();
  const uint16_t socks_port = FreePort();
  // The -d keeps tinyproxy in the foreground, so that the process started here is the proxy itself
  // and not a parent that exits at once.
  const test::Process tinyproxy(
      {"tinyproxy", "-d", "-c",
       files.Write("settings", fmt::format("Listen 127.0.0.1\nPort {}\nTimeout 60\n"
                                           "BasicAuth ann secret\n",
                                           http_port))});
  const test::Process microsocks({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(socks_port),
                                  "-u", "ann", "-P", "secret"});
  // The programs start on their own time, and a fetch before they listen would fail for the wrong
  // reason.
  ASSERT_TRUE(test::WaitForPort(http_port) && test::WaitForPort(socks_port));

  const test::HttpServer site(std::string(3'000'000, 'x'));
  RunningCore core(kDirect);
  for (const auto& [type, port] : {std::pair("http", http_port), std::pair("socks5", socks_port)}) {
    for (const std::string_view password : {"secret", "wrong"}) {
      ASSERT_EQ(core.Reload(fmt::format(
                    "rules: ['MATCH,out']\nproxies: [{{name: out, type: {}, server: 127.0.0.1, "
                    "port: {}, username: ann, password: {}}}]",
                    type, port, password)),
                "");
      // Comparing sizes checks both cases in one line: the right password must bring all 3,000,000
      // bytes, while "<failed>" has 8. It also keeps the body out of a failure message.
      EXPECT_EQ(Curl({"-x", core.ProxyUrl(), site.Url()}).size() == 3'000'000, password == "secret")
          << type << " " << password;
    }
  }
}

TEST(LocalPorts, TheAdaptersReachOurOwnPortOverTlsWithDatagrams) {
  const test::TestCertificate issued = test::TestAuthority().Issue();
  const uint16_t port = FreePort();
  const RunningCore server(fmt::format(
      "{}listeners: [{{name: in, type: mixed, listen: 127.0.0.1, port: {}, certificate: {}, "
      "private-key: {}, users: [{{username: ann, password: secret}}]}}]",
      kDirect, port, Quote(issued.certificate), Quote(issued.private_key)));
  // The certificate comes from a test authority, so the client is told its fingerprint. The text
  // is shared by both proxies below through {0}.
  const std::string common = fmt::format(
      "server: 127.0.0.1, port: {}, tls: true, fingerprint: '{}', username: ann, password: secret",
      port, issued.pin);
  const RunningCore client(fmt::format(R"(
proxies: [{{name: web, type: http, {0}}}, {{name: socks, type: socks5, udp: true, {0}}}]
rules: ['NETWORK,udp,socks', 'MATCH,web']
)",
                                       common));
  const test::EchoServer tcp;
  const test::UdpEchoServer udp;
  // The rules send this connection through the HTTP proxy and the datagram below through the SOCKS
  // one, as CONNECT carries only streams.
  EXPECT_OK(test::CheckEcho(*Must(client.Connect(tcp.addr())), 1 << 20));
  EXPECT_TRUE(Echoes(Loopback(client.port()), udp.addr()));

  // A name that would add a line to the CONNECT request goes no further.
  const StreamPtr conn = Must(ConnectTcp({}, Loopback(client.port())));
  // SOCKS5 sends a name with its length, so the line break reaches the client core intact. The
  // handshake succeeds all the same, and the refusal shows only in the log.
  ASSERT_OK(socks5::ClientHandshake(*conn, NetAddr::FromHost("a\r\nX: y", 80),
                                    socks5::Command::kConnect, nullptr));
  EXPECT_TRUE(client.WaitForLog("invalid character in request target"));
}

// Whether the core has logged a dial, of those that the text names, that it refused as a loop.
bool Refused(const RunningCore& core, std::string_view dial) {
  const std::string log = core.Log();
  for (const std::string_view line : Split(log, "\n")) {
    // Both texts must stand on the same line, or a refused TCP dial could pass for a refused UDP
    // one.
    if (line.find(dial) != line.npos && line.find("reject loopback connection") != line.npos) {
      return true;
    }
  }
  return false;
}

// A forward whose target is its own port would send each connection and each datagram round and
// round, each turn with one more: the core refuses the first that comes back, on each family and
// whether the port listens on one address or on all of them.
TEST(LocalPorts, AForwardToItselfIsRefusedWhenItComesBack) {
  // Each case pairs the address to listen on with the one to dial. Those with colons are quoted
  // for YAML, and '::' comes twice because it must take IPv4 connections as well as IPv6 ones.
  std::vector<std::pair<std::string, IpAddr>> cases = {
      {"127.0.0.1", IpAddr::LoopbackV4()},  {"'::1'", IpAddr::ParseOrNone("::1")},
      {"0.0.0.0", IpAddr::LoopbackV4()},    {"'::'", IpAddr::LoopbackV4()},
      {"'::'", IpAddr::ParseOrNone("::1")},
  };
  // And on the machine's own address, where it has one besides loopback.
  for (const auto& interface : *Must(iface::Interfaces())) {
    for (const IpPrefix& prefix : interface.addresses) {
      // There are five fixed cases, so the size test lets in one address only: after the first is
      // added the size is 6.
      if (!interface.loopback && prefix.addr().Is4() && cases.size() == 5) {
        cases.emplace_back("0.0.0.0", prefix.addr());
      }
    }
  }
  for (const auto& [listen, target] : cases) {
    SCOPED_TRACE(fmt::format("{} to {}", listen, target));
    const uint16_t port = FreePort();
    const AddrPort to{target, port};
    RunningCore core(kDirect + fmt::format("listeners: [{{name: loop, type: tunnel, listen: {}, "
                                           "port: {}, network: [tcp, udp], target: '{}'}}]",
                                           listen, port, to));
    const StreamPtr conn = Must(ConnectTcp({}, to));
    conn->SetDeadline(After(test::kPatience));
    (void)conn->Write(AsBytes("round"));
    // The read must end without a byte. It would also fail at the deadline, so the log is what
    // proves that the loop was refused.
    EXPECT_FALSE(ReadU8(*conn));
    // The socket is of the target's family and bound to no particular address, since the target
    // may lie outside loopback.
    const PacketStreamPtr socket =
        Must(ListenUdp({target.Is4() ? IpAddr::AnyV4() : IpAddr::AnyV6(), 0}));
    ASSERT_OK(socket->WriteTo(AsBytes("round"), to));
    EXPECT_TRUE(test::WaitFor([&] {
      return Refused(core, "[TCP] dial") && Refused(core, "[UDP] dial");
    })) << core.Log();
    // Only the first turn of the datagram's is left, waiting for an answer.
    EXPECT_LE(core.Call("getConnections")["connections"].size(), 1u);
  }
}

// A core whose proxy, in `proxy`, may have for its server the core's mixed port as {0}, its
// Shadowsocks port as {1} or its Hysteria2 port as {2}, and takes everything.
std::string ThroughSelf(std::string_view proxy, uint16_t port) {
  // One certificate serves every call, while the Shadowsocks and Hysteria2 ports are picked anew
  // each time.
  static const test::TestCertificate issued = test::TestAuthority().Issue();
  // The proxy's text is joined in before the formatting, so its own placeholders are filled too:
  // "port: {1}" gets the Shadowsocks port and '{5}' the fingerprint. Any literal brace in it must
  // therefore be doubled.
  return fmt::format(
      fmt::runtime("mixed-port: {0}\nlisteners: [{{name: ss, type: shadowsocks, port: {1}, listen: "
                   "127.0.0.1, cipher: aes-128-gcm, password: pw}}, {{name: hy2, type: hysteria2, "
                   "port: {2}, listen: 127.0.0.1, certificate: {3}, private-key: {4}, users: "
                   "{{ann: pw}}}}]\nproxies: [{{name: self, " +
                   std::string(proxy) + "}}]\nrules: ['MATCH,self']"),
      port, FreePort(), FreePort(), Quote(issued.certificate), Quote(issued.private_key),
      issued.pin);
}

// The same for a proxy whose server is the core's own port: each connection through it would come
// back to go through it again. So too where the proxy reaches its server through another, and where
// it sends each connection as one more stream over the one it has, with no dial of its own, be it
// a multiplexed connection or a QUIC one.
TEST(LocalPorts, AProxyThatIsTheCoreItselfIsRefusedWhenItComesBack) {
  // With at most one connection, each turn of the loop becomes another stream on it, so a check
  // made only when dialling would miss the loop.
  const std::string multiplexed =
      "type: ss, server: 127.0.0.1, port: {1}, cipher: aes-128-gcm, password: pw, udp: true, "
      "smux: {{enabled: true, protocol: smux, max-connections: 1}}";
  const test::EchoServer echo;
  const std::pair<std::string_view, std::string_view> proxies[] = {
      {"socks5", "type: socks5, server: 127.0.0.1, port: {0}"},
      {"http", "type: http, server: 127.0.0.1, port: {0}"},
      {"through DIRECT", "type: socks5, server: 127.0.0.1, port: {0}, dialer-proxy: DIRECT"},
      {"multiplexed", multiplexed},
      {"over QUIC",
       "type: hysteria2, server: 127.0.0.1, port: {2}, password: pw, sni: localhost, "
       "fingerprint: '{5}'"},
  };
  for (const auto& [name, proxy] : proxies) {
    SCOPED_TRACE(name);
    RunningCore core(ThroughSelf(proxy, FreePort()));
    const Result<StreamPtr> conn = core.Connect(echo.addr());
    // The port may accept the connection before its proxy is tried, so either a failed connect or
    // a failed echo will do.
    EXPECT_FALSE(conn && test::CheckEcho(**conn, 10));
    EXPECT_TRUE(test::WaitFor([&] { return Refused(core, "[TCP] dial self"); }, 5s));
    // The list is null when no connection is left, so this waits until the refusal has unwound
    // each turn of the loop.
    EXPECT_TRUE(
        test::WaitFor([&] { return core.Call("getConnections")["connections"].IsNull(); }, 5s))
        << core.Call("getConnections")["connections"].size();
  }

  // Datagrams, which come back to the relay beside the port, or over the multiplexed connection.
  const test::UdpEchoServer udp_echo;
  const std::pair<std::string_view, std::string_view> carriers[] = {
      {"socks5", "type: socks5, udp: true, server: 127.0.0.1, port: {0}"},
      {"multiplexed", multiplexed},
  };
  for (const auto& [name, proxy] : carriers) {
    SCOPED_TRACE(name);
    const uint16_t port = FreePort();
    RunningCore core(ThroughSelf(proxy, port));
    EXPECT_FALSE(test::Flow(port).Echoes(udp_echo.addr(), 300ms));
    // The first turn's session alone waits for an answer. A loop has made thousands by now, and
    // its log would take long to search.
    ASSERT_LE(core.Call("getConnections")["connections"].size(), 1u);
    EXPECT_TRUE(test::WaitFor([&] { return Refused(core, "[UDP] dial self"); }, 5s));
  }
}

}  // namespace
}  // namespace kestrune
