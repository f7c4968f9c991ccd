// Our GOST relay client against a small relay server of the test's own, which checks the login,
// reads the request and echoes streams and datagrams.
#include <mutex>

#include "base/yaml.h"
#include "core/Corvane/adapter/parser.h"
#include "core/Corvane/transport/carrier/websocket.h"
#include "core/Corvane/transport/gost/mux_conn.h"
#include "core/Corvane/transport/shadowsocks/cipher.h"
#include "core/Corvane/transport/socks5/addr.h"
#include "core/wire/http/head_text.h"
#include "core/wire/tls/server.h"
#include "tests/support/hex.h"
#include "tests/support/protocols/rig.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/streams.h"
#include "tests/support/wait_for.h"

namespace kestrune::test {
namespace {

// Runs the client against servers inside the test process that parse what arrives, record it, and
// only then echo, so a test can check both the returned bytes and the request that asked for them.
// RelayServer takes off TLS and smux where they are set, then reads one request per connection.
// GostPluginServer takes off TLS, the WebSocket upgrade, smux and the Shadowsocks cipher, in that
// order. Both write their record under a mutex, because connections are served while the test
// reads it through seen(). Each server's Keys() builds the client settings that match its own
// layers.
struct Request {
  uint8_t command = 0;
  std::optional<NetAddr> target;
  std::optional<uint16_t> network;
  std::string username;
  std::string password;
};

// The head is four bytes: version, command, and the big-endian size of the features after it. Each
// feature is a type byte, a two-byte length and a payload. The login user and secret, for one,
// makes a payload of 1+4+1+6 = 12 bytes, so a feature of 15.
Result<Request> ReadRequest(Stream& conn) {
  const auto head = TRY(ReadArray<4>(conn));
  if (head[0] != 1) return Fail("version {}", head[0]);
  // Taking exactly the stated size leaves the stream at the first byte of the caller's own data,
  // which the echo then reads.
  const Bytes features = TRY(ReadBytes(conn, LoadBigEndian<uint16_t>(ByteView(head).subspan(2))));
  Request request{.command = head[1]};
  for (ByteReader reader(features); !reader.empty();) {
    const uint8_t type = TRY(reader.U8());
    ByteReader payload(TRY(reader.Prefixed(2)));
    // A field keeps its default when its feature does not come, and a repeated feature overwrites
    // the earlier one.
    if (type == 1) {
      request.username = AsText(TRY(payload.Prefixed(1)));
      request.password = AsText(TRY(payload.Prefixed(1)));
    } else if (type == 2) {
      request.target = TRY(socks5::ReadAddr(payload));
    } else if (type == 4) {
      request.network = TRY(payload.U16());
    }
    // This also refuses an unknown type that carries a payload, since no branch above has read any
    // of it.
    if (!payload.empty()) return Fail("feature {} too long", type);
  }
  return request;
}

// Streams echo; datagrams, each its length and its payload, come back as they are.
void EchoDatagrams(Stream& conn) {
  // The client closing its side makes the next size read fail, which is the normal way out.
  while (true) {
    const Result<uint16_t> size = ReadU16(conn);
    if (!size) return;
    const Result<Bytes> payload = ReadBytes(conn, *size);
    // High byte first, as it was read: 3000 is 0x0BB8 and goes back as 0B B8.
    const std::array<uint8_t, 2> length = {uint8_t(*size >> 8), uint8_t(*size)};
    if (!payload || !WriteParts(conn, {length, *payload})) return;
  }
}

class RelayServer {
 public:
  struct Settings {
    bool tls = false;
    bool mux = false;
    std::string username;
    std::string password;
  };

  explicit RelayServer(Settings settings) : settings_(std::move(settings)) {}

  uint16_t port() const { return tcp_.port(); }
  // Returns a copy, so the caller can look through it without the lock while connections are still
  // being served.
  std::vector<Request> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  // The login is left to the caller, so that a test can give the client another password than the
  // server's.
  std::string Keys(std::string_view more = "") const {
    std::string keys = "type: gost-relay, udp: true";
    if (settings_.tls) keys += ", tls: true, " + tls_.client_keys;
    if (settings_.mux) keys += ", mux: true";
    if (!more.empty()) keys += fmt::format(", {}", more);
    return keys;
  }

 private:
  void Serve(StreamPtr conn) {
    const Context ctx = Context().WithTimeout(kPatience);
    if (settings_.tls) {
      Result<tls::ConnPtr> secured = tls::Server(ctx, conn, tls_.authority.ServerConfig());
      if (!secured) return;
      conn = *secured;
    }
    // Declared outside the branch so that the session lives as long as the echo on its stream.
    mux::SessionPtr session;
    if (settings_.mux) {
      session = mux::NewSmuxServer(conn, gost::SmuxSettings());
      Result<StreamPtr> stream = session->AcceptStream();
      if (!stream) return;
      conn = *stream;
    }
    const Result<Request> request = ReadRequest(*conn);
    if (!request) return;
    {
      // Recorded before the login is checked and before any answer, so refused requests are seen
      // too, and a client that has its answer finds its request here.
      std::lock_guard lock(mutex_);
      seen_.push_back(*request);
    }
    // With default settings both sides are empty, so a request without a login passes.
    if (request->username != settings_.username || request->password != settings_.password) {
      (void)conn->Write(Hex("01 02 0000"));
      return;
    }
    // The success answer carries two bytes of features. A client that did not skip them would find
    // AB CD in front of its echo, and the comparison would fail.
    if (!conn->Write(Hex("01 00 0002 abcd"))) return;
    request->command == 0x81 ? EchoDatagrams(*conn) : Echo(conn);
  }

  const Settings settings_;
  const LocalCertificate tls_;
  mutable std::mutex mutex_;
  std::vector<Request> seen_;
  // Declared last, so it is built after the settings, certificate, mutex and record that Serve
  // uses, and destroyed before them.
  const TcpServer tcp_{[this](const StreamPtr& conn) { Serve(conn); }};
};

// The pair is TLS, then mux.
class GostRelayLayers : public testing::TestWithParam<std::pair<bool, bool>> {};
INSTANTIATE_TEST_SUITE_P(, GostRelayLayers,
                         testing::Values(std::pair{false, false}, std::pair{true, false},
                                         std::pair{false, true}, std::pair{true, true}),
                         [](const auto& info) {
                           // For example, {true, false} is named Tls and {false, true} PlainMux.
                           return std::string(info.param.first ? "Tls" : "Plain") +
                                  (info.param.second ? "Mux" : "");
                         });

TEST_P(GostRelayLayers, CarriesStreamsAndDatagrams) {
  const auto [tls, mux] = GetParam();
  const RelayServer server({.tls = tls, .mux = mux, .username = "user", .password = "secret"});
  const ProxyPtr proxy =
      Must(NewProxy(server.port(), server.Keys("username: user, password: secret")));
  const NetAddr name = NetAddr::FromHost("example.com", 443);
  const NetAddr address = Must(NetAddr::Parse("[2001:db8::1]:53"));
  EXPECT_OK(CheckTcp(*proxy, name, 1 << 20));
  EXPECT_OK(CheckUdp(*proxy, address, 3000));
  const std::vector<Request> seen = server.seen();
  // Serve reads one request per connection, so the stream and the datagrams come over two
  // connections even with mux.
  ASSERT_EQ(seen.size(), 2);
  EXPECT_EQ(seen[0].command, 0x01);
  EXPECT_EQ(seen[0].target, name);
  EXPECT_EQ(seen[0].network, 0);
  EXPECT_EQ(seen[0].username, "user");
  // The stream command with its top bit set, which sends Serve to EchoDatagrams.
  EXPECT_EQ(seen[1].command, 0x81);
  EXPECT_EQ(seen[1].target, address);
  EXPECT_EQ(seen[1].network, 1);
  EXPECT_EQ(proxy->ProxyInfo().smux, mux);
}

TEST(GostRelay, ForwardsWithoutNamingTheTarget) {
  const RelayServer server({});
  const ProxyPtr proxy = Must(NewProxy(server.port(), server.Keys("forward: true")));
  EXPECT_OK(CheckTcp(*proxy, NetAddr::FromHost("example.com", 443), 1000));
  ASSERT_EQ(server.seen().size(), 1);
  // No address feature was sent at all, though the caller did name a target to the proxy.
  EXPECT_FALSE(server.seen()[0].target);
  EXPECT_EQ(server.seen()[0].network, 0);
}

TEST(GostRelay, AWrongPasswordOpensNothing) {
  const RelayServer server({.username = "user", .password = "secret"});
  const ProxyPtr proxy =
      Must(NewProxy(server.port(), server.Keys("username: user, password: other")));
  const Result<StreamPtr> stream = DialThrough(*proxy, NetAddr::FromHost("example.com", 443));
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().text(),
            fmt::format("127.0.0.1:{} connect error: gost relay connect failed with status 0x02 "
                        "(unauthorized)",
                        server.port()));
  const Result<PacketStreamPtr> packets =
      ListenThrough(*proxy, Must(NetAddr::Parse("192.0.2.1:53")));
  ASSERT_FALSE(packets);
  EXPECT_THAT(packets.error().text(), testing::HasSubstr(" udp connect error: gost relay connect"));
}

TEST(GostRelay, NeedsAServerAndAPortAndReportsItsDatagrams) {
  for (const std::string_view keys :
       {"type: gost-relay, server: '', port: 1", "type: gost-relay, server: a.test, port: 0"}) {
    // Parsed directly, since NewProxy is given a port of its own and these keys must bring theirs.
    const Result<ProxyPtr> proxy =
        adapter::ParseProxy(Must(ParseYaml(fmt::format("{{name: g, {}}}", keys))));
    ASSERT_FALSE(proxy) << keys;
    EXPECT_EQ(proxy.error().text(), "gost-relay g requires a valid server and port");
  }
  // Without "udp: true" in the keys the adapter offers no datagrams.
  EXPECT_FALSE(Must(NewProxy(1, "type: gost-relay"))->SupportUDP());
}

// A Shadowsocks server behind the gost-plugin's WebSocket, with TLS and smux where asked.
class GostPluginServer {
 public:
  GostPluginServer(bool tls, bool mux) : tls_(tls), mux_(mux) {}

  uint16_t port() const { return tcp_.port(); }
  // The tripled braces print one literal pair around the plugin's options. The caller's text
  // follows a comma, so it should be a further option.
  std::string Keys(std::string_view more) const {
    std::string options =
        fmt::format("mode: websocket, host: localhost, path: /gost, mux: {}", mux_);
    if (tls_) options += ", tls: true, " + certificate_.client_keys;
    return fmt::format(
        "type: ss, cipher: aes-128-gcm, password: p, plugin: gost-plugin, "
        "plugin-opts: {{{}, {}}}",
        options, more);
  }
  // The request's head, and the name that TLS was asked for.
  std::vector<std::pair<std::string, std::string>> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void Serve(StreamPtr conn) {
    std::string server_name;
    if (tls_) {
      Result<tls::ConnPtr> secured =
          tls::Server(Context().WithTimeout(kPatience), conn,
                      certificate_.authority.ServerConfig({"localhost", "front.test"}));
      if (!secured) return;
      server_name = (*secured)->state().server_name;
      conn = *secured;
    }
    // Peeking leaves the head in the buffer, so it can be recorded as raw text here and still be
    // parsed by ReadRequestHead below.
    const auto in = std::make_shared<BufferedConn>(conn);
    const Result<std::string_view> text = in->PeekUntil("\r\n\r\n", 65536);
    if (!text) return;
    {
      std::lock_guard lock(mutex_);
      // The text is a view, so it is copied into the record before the next read.
      seen_.emplace_back(*text, server_name);
    }
    const Result<http::RequestHead> head = http::ReadRequestHead(*in);
    if (!head) return;
    Result<StreamPtr> stream = carrier::StreamUpgradedWebsocketConn(in, *head);
    if (!stream) return;
    mux::SessionPtr session;
    if (mux_) {
      session = mux::NewSmuxServer(*stream, gost::SmuxSettings());
      stream = session->AcceptStream();
      if (!stream) return;
    }
    const StreamPtr plain = cipher_->StreamConn(*stream);
    // The target comes first in the decrypted stream. It is read and dropped so that the echo
    // holds only the caller's bytes.
    if (!socks5::ReadAddr(*plain)) return;
    Echo(plain);
  }

  const bool tls_;
  const bool mux_;
  const LocalCertificate certificate_;
  const shadowsocks::CipherPtr cipher_ = Must(shadowsocks::PickCipher("aes-128-gcm", {}, "p"));
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> seen_;
  const TcpServer tcp_{[this](const StreamPtr& conn) { Serve(conn); }};
};

// Shares the fixture of the relay tests, and so runs under the same four combinations.
TEST_P(GostRelayLayers, CarriesShadowsocksInTheWebsocketPlugin) {
  const auto [tls, mux] = GetParam();
  const GostPluginServer server(tls, mux);
  // The odd spelling is deliberate input: the names must arrive as Content-Type and X-Mixed-Case.
  const ProxyPtr proxy = Must(
      NewProxy(server.port(), server.Keys("headers: {content-type: text/plain, x-MIXED-case: 1}")));
  EXPECT_OK(CheckTcp(*proxy, NetAddr::FromHost("example.com", 443), 1 << 20));
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1);
  const auto& [head, server_name] = seen[0];
  EXPECT_TRUE(head.starts_with("GET /gost HTTP/1.1\r\n")) << head;
  EXPECT_THAT(head, testing::HasSubstr("\r\nContent-Type: text/plain\r\n"));
  EXPECT_THAT(head, testing::HasSubstr("\r\nX-Mixed-Case: 1\r\n"));
  // The name comes from the plugin's host option; without TLS the server records an empty one.
  EXPECT_EQ(server_name, tls ? "localhost" : "");
}

TEST(GostPlugin, NamesTheHostHeaderToTls) {
  // TLS must be on, since the server learns a name only from the handshake. Its certificate covers
  // front.test as well as localhost.
  const GostPluginServer server(true, false);
  const ProxyPtr proxy = Must(NewProxy(server.port(), server.Keys("headers: {host: front.test}")));
  EXPECT_OK(CheckTcp(*proxy, NetAddr::FromHost("example.com", 443), 1000));
  ASSERT_EQ(server.seen().size(), 1);
  EXPECT_THAT(server.seen()[0].first, testing::HasSubstr("\r\nHost: front.test\r\n"));
  EXPECT_EQ(server.seen()[0].second, "front.test");
}

}  // namespace
}  // namespace kestrune::test
