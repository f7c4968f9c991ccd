// Our Sudoku client against our Sudoku server, in each of its shapes, and the strangers that its
// server hands on to a fallback service with every byte they sent.
#include "core/Corvane/transport/sudoku/handshake.h"
#include "core/Corvane/transport/sudoku/obfs/sudoku/table.h"
#include "core/runtime/socket.h"
#include "tests/support/leak_check.h"
#include "tests/support/protocols/rig.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/streams.h"
#include "tests/support/wait_for.h"

namespace kestrune::test {
namespace {

struct Shape {
  std::string_view name;
  std::string keys;  // for both ends
  std::string server;
  std::string client;
};

void PrintTo(const Shape& shape, std::ostream* out) { *out << shape.name; }

std::vector<Shape> Shapes() {
  return {
      {"ascii_chacha", "table-type: prefer_ascii, aead-method: chacha20-poly1305", "", ""},
      {"entropy_aes_packed", "aead-method: aes-128-gcm, enable-pure-downlink: false", "", ""},
      {"up_ascii_down_entropy_unencrypted", "table-type: up_ascii_down_entropy, aead-method: none",
       "", ""},
      {"up_entropy_down_ascii_custom_packed",
       "table-type: up_entropy_down_ascii, custom-table: xpxvvpvv, enable-pure-downlink: false", "",
       ""},
      {"several_tables", "custom-tables: [xpxvvpvv, vvpxpxvv]", "", ""},
      {"no_padding", "padding-min: 0, padding-max: 0", "", ""},
      {"all_padding", "padding-min: 100, padding-max: 100, table-type: prefer_ascii", "", ""},
      {"no_disguise", "", "disable-http-mask: true", "http-mask: false"},
      {"disguise_under_a_root", "path-root: api", "", ""},
      {"server_takes_either", "", "", "http-mask: false"},
      {"multiplexed", "", "", "multiplex: 'on'"},
      {"stream_tunnel", "http-mask-mode: stream", "", ""},
      {"poll_tunnel", "http-mask-mode: poll, table-type: prefer_ascii", "", ""},
      {"auto_tunnel_under_a_root", "path-root: edge", "http-mask-mode: auto",
       "http-mask-mode: auto"},
      {"websocket_tunnel", "http-mask-mode: ws, path-root: edge", "", ""},
      {"stream_tunnel_multiplexed", "http-mask-mode: stream, enable-pure-downlink: false", "",
       "multiplex: 'on'"},
      // Each tunnel's own handshake, over one client's connections.
      {"poll_tunnels_sharing_a_client", "http-mask-mode: poll", "", "multiplex: auto"},
      {"multiplexed_ascii_packed",
       "table-type: prefer_ascii, enable-pure-downlink: false, aead-method: aes-128-gcm", "",
       "http-mask-multiplex: 'on'"},
  };
}

std::string Join(std::string_view a, std::string_view b, std::string_view c = {}) {
  std::string joined = "key: sesame";
  for (const std::string_view part : {a, b, c}) {
    if (!part.empty()) joined += fmt::format(", {}", part);
  }
  return joined;
}

class SudokuPair : public testing::TestWithParam<Shape> {
 protected:
  const LeakCheck leaks_;
  const EchoInbound inbound_{"type: sudoku, " + Join(GetParam().keys, GetParam().server)};
  const ProxyPtr proxy_ =
      Must(NewProxy(inbound_.port(), "type: sudoku, " + Join(GetParam().keys, GetParam().client)));
};
INSTANTIATE_TEST_SUITE_P(, SudokuPair, testing::ValuesIn(Shapes()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(SudokuPair, CarriesStreamsAndDatagrams) {
  const NetAddr name = NetAddr::FromHost("example.com", 443);
  const NetAddr address = Must(NetAddr::Parse("[2001:db8::1]:53"));
  const StreamPtr first = Must(DialThrough(*proxy_, name));
  EXPECT_OK(CheckTcp(*proxy_, Loopback(80), 1 << 20));
  EXPECT_OK(CheckEcho(*first, 200'000));
  EXPECT_OK(CheckUdp(*proxy_, address, 3000));
  first->Close();
  for (const Metadata& seen : inbound_.Seen()) {
    EXPECT_EQ(seen.type, InboundType::kSudoku);
    EXPECT_EQ(seen.in_name, "in");
    if (seen.network == NetWork::kUdp) {
      EXPECT_EQ(seen.Destination(), address);
    }
  }
  EXPECT_EQ(inbound_.Seen().size(), 4);  // two streams and two datagrams
}

TEST(SudokuServer, RefusesAWrongKeyInSilenceWithoutAFallback) {
  const EchoInbound inbound("type: sudoku, key: sesame");
  const ProxyPtr proxy = Must(NewProxy(inbound.port(), "type: sudoku, key: other"));
  EXPECT_FALSE(CheckTcp(*proxy, Loopback(80), 1000));
  EXPECT_TRUE(inbound.Seen().empty());
}

// What a client sends first: the disguise and its hello.
Bytes FirstFlight(std::string_view key, uint64_t now = sudoku::UnixSeconds()) {
  sudoku::ProtocolConfig config;
  config.key = key;
  config.server_address = "127.0.0.1:1";
  config.table = Must(sudoku::Table::NewWithCustom(sudoku::AeadSeed(key), "prefer_entropy", ""));
  const auto wire = std::make_shared<ScriptedStream>();
  EXPECT_FALSE(sudoku::ClientHandshake(wire, config, now));
  return wire->written();
}

class SudokuFallback : public testing::Test {
 protected:
  // The bytes that come back through the fallback, which the dispatcher echoes.
  Bytes Returned(const Bytes& sent) const {
    const StreamPtr conn = Must(ConnectTcp({}, Loopback(inbound_.port())));
    conn->SetDeadline(After(kPatience));
    EXPECT_OK(conn->Write(sent));
    EXPECT_OK(conn->Write(AsBytes("and more")));
    Result<Bytes> back = ReadBytes(*conn, sent.size() + 8);
    return back ? *back : Bytes();
  }
  static Bytes WithMore(Bytes bytes) {
    bytes.insert(bytes.end(), {'a', 'n', 'd', ' ', 'm', 'o', 'r', 'e'});
    return bytes;
  }

  const LeakCheck leaks_;
  const EchoInbound inbound_{"type: sudoku, key: sesame, fallback: ' 127.0.0.1:9 '"};
};

TEST_F(SudokuFallback, GetsStrangersWithEveryByteTheySent) {
  const Bytes garbage = PatternBytes(3000);
  EXPECT_EQ(Returned(garbage), WithMore(garbage));
  const Bytes wrong_key = FirstFlight("other");
  EXPECT_EQ(Returned(wrong_key), WithMore(wrong_key));
  const Bytes stale = FirstFlight("sesame", sudoku::UnixSeconds() - 120);
  EXPECT_EQ(Returned(stale), WithMore(stale));
  const std::vector<Metadata> seen = inbound_.Seen();
  ASSERT_EQ(seen.size(), 3);
  for (const Metadata& each : seen) EXPECT_EQ(each.Destination(), Loopback(9));
}

TEST_F(SudokuFallback, GetsAReplayedHello) {
  const Bytes hello = FirstFlight("sesame");
  const StreamPtr first = Must(ConnectTcp({}, Loopback(inbound_.port())));
  ASSERT_OK(first->Write(hello));
  std::array<uint8_t, 1> answer;
  first->SetReadDeadline(After(kPatience));
  ASSERT_OK(first->Read(answer));  // the server has answered, so it took the hello
  EXPECT_EQ(Returned(hello), WithMore(hello));
  EXPECT_EQ(inbound_.Seen().size(), 1);
}

TEST(SudokuTunnelFallback, GetsRefusedTunnelRequestsWhole) {
  const LeakCheck leaks;
  const EchoInbound inbound(
      "type: sudoku, key: sesame, http-mask-mode: auto, fallback: 127.0.0.1:9");
  const ProxyPtr stranger =
      Must(NewProxy(inbound.port(), "type: sudoku, key: other, http-mask-mode: stream"));
  EXPECT_FALSE(CheckTcp(*stranger, Loopback(80), 1000));
  const std::string request = "GET /session HTTP/1.1\r\nX-Sudoku-Tunnel: stream\r\n\r\nmore";
  const StreamPtr conn = Must(ConnectTcp({}, Loopback(inbound.port())));
  conn->SetDeadline(After(kPatience));
  ASSERT_OK(conn->Write(AsBytes(request)));
  EXPECT_EQ(AsText(Must(ReadBytes(*conn, request.size()))), request);
  for (const Metadata& seen : inbound.Seen()) EXPECT_EQ(seen.Destination(), Loopback(9));
}

}  // namespace
}  // namespace kestrune::test
