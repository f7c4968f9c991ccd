#include "core/Corvane/transport/sudoku/address.h"
#include "core/Corvane/transport/sudoku/config.h"
#include "core/Corvane/transport/sudoku/crypto/record_conn.h"
#include "core/Corvane/transport/sudoku/handshake.h"
#include "core/Corvane/transport/sudoku/kip.h"
#include "core/Corvane/transport/sudoku/uot.h"
#include "core/runtime/pipe.h"
#include "core/runtime/sync.h"
#include "core/runtime/task.h"
#include "core/wire/mux/yamux.h"
#include "tests/support/framing/decoder_check.h"
#include "tests/support/result_matchers.h"
#include "tests/support/streams.h"

namespace kestrune::sudoku {
namespace {

using namespace test;

std::string Encoded(std::string_view address) {
  const Result<Bytes> bytes = EncodeAddress(address);
  return bytes ? HexEncode(*bytes) : ErrorText(bytes);
}

std::string Decoded(std::string_view hex) {
  const Bytes bytes = Hex(hex);
  ByteReader reader(bytes);
  const Result<std::string> text = DecodeAddress(reader);
  return text ? *text : ErrorText(text);
}

TEST(Addresses, EncodeAndDecodeByType) {
  EXPECT_EQ(Encoded("example.org:443"), "030b6578616d706c652e6f726701bb");
  EXPECT_EQ(Encoded("[::1]:53"),
            "0400000000000000000000000000000001"
            "0035");
  EXPECT_EQ(Encoded("1.2.3.4:80"), "01010203040050");
  EXPECT_EQ(Encoded("[::ffff:1.2.3.4]:80"), "01010203040050");
  EXPECT_EQ(Encoded("[fe80::1%eth0]:80"),
            "04fe800000000000000000000000000001"
            "0050");
  EXPECT_EQ(Encoded("a%25b:1"), "030561253235620001");
  EXPECT_EQ(Encoded(std::string(256, 'a') + ":1"), "domain too long");
  EXPECT_TRUE(EncodeAddress(std::string(255, 'a') + ":1"));
  EXPECT_EQ(Decoded("04 00000000000000000000000000000001 0035"), "[::1]:53");
  EXPECT_EQ(Decoded("03 00 0050"), ":80");
  EXPECT_EQ(Decoded("05 00"), "unknown address type: 5");
  EXPECT_EQ(Decoded("01 0102"), "unexpected EOF");
}

TEST(Kip, FramesMessagesAndHellos) {
  const auto wire = std::make_shared<ScriptedStream>();
  ASSERT_OK(WriteKipMessage(*wire, KipType::kStartMux, {}));
  EXPECT_EQ(HexEncode(wire->written()),
            "6b697011"
            "0000");
  EXPECT_OK(WriteKipMessage(*wire, KipType::kKeepAlive, Bytes(65535)));
  EXPECT_EQ(ErrorText(WriteKipMessage(*wire, KipType::kKeepAlive, Bytes(65536))),
            "kip protocol error: payload too large: 65536");

  const auto read = [](std::string_view hex) {
    ScriptedStream in(Hex(hex));
    return ErrorText(ReadKipMessage(in));
  };
  EXPECT_EQ(read("6b6970"), "unexpected EOF");
  EXPECT_EQ(read(""), "EOF");
  const Result<KipMessage> bad = [] {
    ScriptedStream in(Hex("6b6971 01 0000"));
    return ReadKipMessage(in);
  }();
  EXPECT_TRUE(FailedWith(bad, kErrKip));

  ClientHello hello;
  hello.nonce[0] = 7;
  EXPECT_EQ(hello.Encode().size(), 68);
  hello.table_hint = 0x01020304;
  const Bytes with_hint = hello.Encode();
  EXPECT_EQ(Must(ClientHello::Decode(with_hint)).table_hint, 0x01020304);
  EXPECT_FALSE(Must(ClientHello::Decode(ByteView(with_hint).first(68))).table_hint);
  EXPECT_EQ(ErrorText(ClientHello::Decode(Bytes(67))),
            "kip protocol error: client hello too short");
  EXPECT_EQ(ErrorText(ServerHello::Decode(Bytes(51))),
            "kip protocol error: server hello bad len: 51");
  EXPECT_TRUE(ServerHello::Decode(Bytes(52)));
}

TEST(Keys, GiveTheSameSeedForAPrivateKeyAndItsPoint) {
  const std::string scalar = "0100000000000000000000000000000000000000000000000000000000000000";
  const std::string point = "5866666666666666666666666666666666666666666666666666666666666666";
  EXPECT_EQ(AeadSeed(scalar), point);
  EXPECT_EQ(AeadSeed(" 58666666666666666666666666666666666666666666666666666666666666"
                     "66 "),
            point);
  EXPECT_EQ(AeadSeed(" not hex "), "not hex");
  EXPECT_EQ(UserHashFromKey("  "), (std::array<uint8_t, 8>{}));
  EXPECT_EQ(UserHashFromKey("00"), UserHashFromKey(" 00 "));
  const DirectionalBases psk = DerivePskBases("seed");
  EXPECT_NE(psk.client_to_server, psk.server_to_client);
  EXPECT_EQ(psk.client_to_server, DerivePskBases("seed").client_to_server);
}

TEST(Config, ValidatesInOrder) {
  const TablePtr table = Must(Table::NewWithCustom("k", "", ""));
  const auto check = [&](const std::function<void(ProtocolConfig&)>& change) {
    ProtocolConfig config;
    config.key = "k";
    config.table = table;
    change(config);
    const Status status = config.Validate();
    return status ? std::string("<ok>") : ErrorText(status);
  };
  const std::pair<std::function<void(ProtocolConfig&)>, std::string_view> cases[] = {
      {[](auto& c) { c.table = nullptr; }, "table cannot be nil (or provide tables)"},
      {[&](auto& c) {
         c.tables = {table, nullptr};
       },
       "tables[1] cannot be nil"},
      {[](auto& c) { c.key.clear(); }, "key cannot be empty"},
      {[](auto& c) { c.aead_method = "AES-128-GCM"; },
       "invalid aead-method: AES-128-GCM, must be one of: aes-128-gcm, chacha20-poly1305, none"},
      {[](auto& c) { c.padding_min = 30, c.padding_max = 10; },
       "padding-max (10) must be >= padding-min (30)"},
      {[](auto& c) { c.padding_max = 101; }, "padding-max must be between 0 and 100, got 101"},
      {[](auto& c) { c.http_mask_mode = " Stream "; }, "<ok>"},
      {[](auto& c) { c.http_mask_mode = "grpc"; },
       "invalid http-mask-mode: grpc, must be one of: legacy, stream, poll, auto, ws"},
      {[](auto& c) { c.http_mask_path_root = "/abc/"; }, "<ok>"},
      {[](auto& c) { c.http_mask_path_root = "a/b"; },
       "invalid http-mask-path-root: must be a single path segment"},
      {[](auto& c) { c.http_mask_path_root = "a.b"; },
       "invalid http-mask-path-root: contains invalid character '.'"},
      {[](auto& c) { c.multiplex = "ON"; }, "<ok>"},
      {[](auto& c) { c.http_mask_multiplex = "maybe"; },
       "invalid http-mask-multiplex: \"maybe\", must be one of: off, auto, on"},
  };
  for (const auto& [change, expected] : cases) EXPECT_EQ(check(change), expected);

  ProtocolConfig config;
  config.multiplex = "on";
  config.http_mask_multiplex = "maybe";
  EXPECT_EQ(config.MultiplexMode(), "off");
  config.http_mask_multiplex = " ";
  EXPECT_TRUE(config.SessionMuxEnabled());
  EXPECT_EQ(ErrorText(NormalizeTableType("up_ascii")),
            "table-type must be prefer_ascii, prefer_entropy, up_ascii_down_entropy, or "
            "up_entropy_down_ascii");
}

TEST(Config, GivesTheServerTheTableWithoutAPatternToo) {
  const std::vector<std::string> patterns = {"xpxvvpvv", "vvpxpxvv"};
  EXPECT_EQ(Must(NewTablesWithCustomPatterns("s", "", "", {})).size(), 1);
  EXPECT_EQ(Must(NewTablesWithCustomPatterns("s", "", "", patterns)).size(), 2);
  EXPECT_EQ(Must(NewServerTablesWithCustomPatterns("s", "", "", patterns)).size(), 3);
  EXPECT_EQ(Must(NewServerTablesWithCustomPatterns("s", "prefer_ascii", "", patterns)).size(), 2);
}

TEST(ReplayProtector, RefusesANonceUntilItsHelloIsStale) {
  ReplayProtector protector;
  const std::array<uint8_t, 16> nonce{1};
  const uint64_t now = 1'000'000;
  EXPECT_TRUE(protector.Allow("u", nonce, now + 60, now));
  EXPECT_FALSE(protector.Allow("u", nonce, now + 60, now + 100));
  EXPECT_TRUE(protector.Allow("v", nonce, now, now));
  EXPECT_TRUE(protector.Allow("u", nonce, now + 60, now + 122));

  for (uint32_t i = 0; i < ReplayProtector::kMaxNonces; ++i) {
    std::array<uint8_t, 16> each{2};
    StoreBigEndian<uint32_t>(MutableBytes(each).subspan(4), i);
    ASSERT_TRUE(protector.Allow("w", each, now, now));
  }
  EXPECT_FALSE(protector.Allow("w", std::array<uint8_t, 16>{3}, now, now));
  EXPECT_TRUE(protector.Allow("w", std::array<uint8_t, 16>{3}, now + 62, now + 62));
}

ProtocolConfig Both(std::vector<TablePtr> tables, std::string_view key = "k") {
  ProtocolConfig config;
  config.key = key;
  config.server_address = "example.com:443";
  config.tables = std::move(tables);
  return config;
}

TEST(Handshake, PicksTheClientsTableAmongSeveral) {
  const std::vector<TablePtr> tables =
      Must(NewServerTablesWithCustomPatterns(AeadSeed("k"), "", "", {"xpxvvpvv", "vvpxpxvv"}));
  for (int round = 0; round < 6; ++round) {
    auto [client_end, server_end] = Pipe(1 << 20);
    Result<StreamPtr> client = Fail(kErrEof);
    Event done;
    auto server_config = Both(tables);
    const bool spawned = Spawn([&, client_end = client_end] {
      client =
          ClientHandshake(WithFaults(client_end, {.max_read = 5}), Both({tables[1], tables[2]}));
      done.Set();
    });
    ASSERT_TRUE(spawned);
    Bytes replay;
    // Every other time the server takes the client's bytes one at a time.
    const StreamPtr wire = round % 2 == 0 ? server_end : WithFaults(server_end, {.max_read = 1});
    const Result<Accepted> accepted = ServerHandshake(wire, server_config, replay);
    ASSERT_OK(accepted);
    EXPECT_EQ(accepted->user_hash, "8254c329a92850f6");
    done.Wait();
    ASSERT_OK(client);
    ASSERT_OK((*client)->Write(AsBytes("hello")));
    EXPECT_EQ(AsText(Must(ReadBytes(*accepted->conn, 5))), "hello");
  }
}

// Neither the grid nor the records have anything of their own to say at a stream's end, so that
// one that broke rather than ended, as a relay's does whose other side was reset, lets the abort
// through to the connection beneath, here a stream of a session that says so with a reset, and the
// peer takes what came for no whole, either way round, whatever the downlink and the records; one
// that is closed ends as it always has.
TEST(Handshake, PassesAnAbortToTheConnectionBeneath) {
  const auto table = Must(Table::NewWithCustom("k", "", ""));
  for (const bool pure : {true, false}) {
    for (const std::string_view method : {"chacha20-poly1305", "none"}) {
      for (const bool from_client : {false, true}) {
        for (const Ending how : {Ending::kClose, Ending::kAbort}) {
          SCOPED_TRACE(fmt::format("{} {} {} {}", pure, method, from_client, int(how)));
          auto [near, far] = Pipe();
          const mux::SessionPtr near_session = mux::NewYamuxClient(near);
          const mux::SessionPtr far_session = mux::NewYamuxServer(far);
          ProtocolConfig config = Both({table});
          config.enable_pure_downlink = pure;
          config.aead_method = method;
          Result<StreamPtr> client = Fail(kErrEof);
          Event done;
          ASSERT_TRUE(Spawn([&] {
            client = ClientHandshake(Must(near_session->OpenStream()), config);
            done.Set();
          }));
          Bytes replay;
          const Result<Accepted> accepted =
              ServerHandshake(Must(far_session->AcceptStream()), config, replay);
          done.Wait();
          ASSERT_OK(accepted);
          ASSERT_OK(client);
          EXPECT_OK(CheckEndCrosses(**client, *accepted->conn, from_client, how));
        }
      }
    }
  }
}

TEST(Handshake, GivesBackWhatAStrangerSent) {
  const auto table = Must(Table::NewWithCustom("k", "", ""));
  const Bytes garbage = PatternBytes(500);
  const auto wire = std::make_shared<ScriptedStream>(garbage);
  Bytes replay;
  const Result<Accepted> refused = ServerHandshake(wire, Both({table}), replay);
  EXPECT_TRUE(FailedWith(refused, kErrSuspicious));
  EXPECT_TRUE(ErrorText(refused).starts_with("handshake read failed: ")) << ErrorText(refused);
  EXPECT_EQ(replay, garbage);

  const Bytes header = ToBytes("GET / HTTP/1.1\r\nHost: x\r\n");
  Bytes cut;
  const Result<Accepted> half =
      ServerHandshake(std::make_shared<ScriptedStream>(header), Both({table}), cut);
  EXPECT_TRUE(ErrorText(half).starts_with("invalid http header: ")) << ErrorText(half);
  EXPECT_EQ(cut, header);
}

// A stranger who keeps several tables in the running with bytes that none of them takes for hints,
// one at a time, costs the server no new look at the bytes before them, until the probe is full.
TEST(Handshake, ProbesTablesOnlyWhenTheirHintsGrow) {
  const std::vector<TablePtr> tables = Must(NewServerTablesWithCustomPatterns(
      AeadSeed("k"), "", "",
      {"xpxvvpvv", "xxppvvvv", "xvxvppvv", "pxxpvvvv", "vvvvxxpp", "ppvvvvxx", "xppxvvvv"}));
  ASSERT_EQ(tables.size(), 8);
  // The readers' lookup tables are built before the clock starts.
  std::array<uint8_t, 8> out;
  for (const TablePtr& table : tables) {
    (void)table->Decode(0, 0, 0, 0);
    (void)table->DecodeGroups(Bytes(32), out.data());
  }
  const Bytes padding(65536, 0x10);  // padding in every one of those layouts
  Bytes replay;
  const TimePoint start = Now();
  const Result<Accepted> refused = ServerHandshake(
      WithFaults(std::make_shared<ScriptedStream>(padding), {.max_read = 1}), Both(tables), replay);
  EXPECT_LT(Now() - start, 1s);
  EXPECT_TRUE(FailedWith(refused, kErrSuspicious));
  EXPECT_EQ(ErrorText(refused), "handshake probe exceeded 65536 bytes");
  EXPECT_EQ(replay, padding);
}

TEST(UoT, FramesDatagramsAndSkipsNamedPeersOnTheClient) {
  const auto wire = std::make_shared<ScriptedStream>();
  const PacketStreamPtr server = NewUoTServerConn(wire);
  ASSERT_OK(server->WriteTo({}, NetAddr::FromHost("example.com", 53)));
  ASSERT_OK(server->WriteTo(AsBytes("hi"), Must(NetAddr::Parse("1.2.3.4:53"))));
  EXPECT_EQ(HexEncode(wire->written()),
            "000f0000030b6578616d706c652e636f6d0035"
            "0007000201010203040035"
            "6869");
  const Decoder client = [](StreamPtr in) -> Result<StreamPtr> {
    return DescribePackets(NewUoTClientConn(std::move(in)));
  };
  EXPECT_OK(CheckDecoder(client, wire->written(), AsBytes("1.2.3.4:53=hi;")));
  const PacketStreamPtr empty =
      NewUoTServerConn(std::make_shared<ScriptedStream>(Hex("0000 0000")));
  EXPECT_EQ(ErrorText(empty->ReadPacket()), "invalid address length: 0");
  // An address field too short for the address it begins is a bad frame, not one still arriving.
  const PacketStreamPtr cut = NewUoTServerConn(
      std::make_shared<ScriptedStream>(Hex("0001 0000 01  0007 0002 01010203 0035 6869")));
  EXPECT_EQ(ErrorText(cut->ReadPacket()), "decode address: unexpected EOF");
  // A name that is no address at all costs its one datagram, on either end.
  for (const auto open : {NewUoTServerConn, NewUoTClientConn}) {
    const PacketStreamPtr odd = open(std::make_shared<ScriptedStream>(
        Hex("0006 0001 03 02 615d 0035 78  0007 0002 01 01020304 0035 6869")));
    const Result<Packet> next = odd->ReadPacket();
    ASSERT_OK(next);
    EXPECT_EQ(next->addr.ToString(), "1.2.3.4:53");
  }
  EXPECT_FALSE(server->WriteTo(Bytes(65536), Must(NetAddr::Parse("1.2.3.4:53"))));
}

}  // namespace
}  // namespace kestrune::sudoku
