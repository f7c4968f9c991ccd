#include <thread>

#include "base/encoding.h"
#include "core/Corvane/transport/vless/encryption/instance.h"
#include "core/runtime/pipe.h"
#include "core/wire/crypto/curve25519.h"
#include "platform/random.h"
#include "tests/support/framing/decoder_check.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/streams.h"

namespace kestrune::vless::encryption {
namespace {

using namespace test;

// A server's keys, and the values that name them on each side.
struct Keys {
  std::string client;
  std::string server;
};

Keys X25519Key() {
  const Bytes secret = platform::RandomBytes(32);
  const crypto::Curve25519PublicKey public_key = crypto::X25519PublicKey(secret);
  return {Base64Encode(public_key, Base64::kRawUrl), Base64Encode(secret, Base64::kRawUrl)};
}

Keys MlKemKey() {
  const Bytes seed = platform::RandomBytes(64);
  const crypto::MlKemKey key = Must(crypto::MlKemKey::FromSeed(seed));
  return {Base64Encode(key.encapsulation_key(), Base64::kRawUrl),
          Base64Encode(seed, Base64::kRawUrl)};
}

struct Pair {
  ClientInstancePtr client;
  ServerInstancePtr server;
};

Pair Make(std::string_view mode, std::string_view rtt, std::string_view lifetime,
          const std::vector<Keys>& keys, std::string_view padding = "") {
  std::string client = fmt::format("mlkem768x25519plus.{}.{}", mode, rtt);
  std::string server = fmt::format("mlkem768x25519plus.{}.{}", mode, lifetime);
  for (const Keys& key : keys) {
    client += "." + key.client;
    server += "." + key.server;
  }
  if (!padding.empty()) {
    client += fmt::format(".{}", padding);
    server += fmt::format(".{}", padding);
  }
  return {Must(NewClient(client)), Must(NewServer(server))};
}

// Counts what the client writes, to tell a full hello from an early one.
class Recorder final : public StreamWrapper {
 public:
  using StreamWrapper::StreamWrapper;
  Status Write(ByteView bytes) override {
    writes.push_back(bytes.size());
    Append(written, bytes);
    return inner_->Write(bytes);
  }
  Status WriteParts(std::span<const ByteView> parts) override { return Stream::WriteParts(parts); }

  std::vector<size_t> writes;
  Bytes written;
};

struct Outcome {
  Result<StreamPtr> server = Fail("not run");
  std::shared_ptr<Recorder> client_wire;
};

// One connection: the client's first bytes reach the server, which echoes them doubled.
Result<Bytes> Exchange(const Pair& pair, ByteView message, Outcome* outcome = nullptr) {
  auto [near, far] = Pipe(1 << 20);
  auto recorder = std::make_shared<Recorder>(near);
  std::thread server([&, far = far] {
    Result<StreamPtr> conn = pair.server->Handshake(far);
    if (conn) {
      Bytes received(message.size());
      if (ReadFull(**conn, received)) {
        Append(received, ByteView(received));
        (void)(*conn)->Write(received);
      }
    }
    if (outcome) outcome->server = conn;
    far->Close();
  });
  const auto finish = [&] {
    near->Close();
    server.join();
    if (outcome) outcome->client_wire = recorder;
  };
  Result<StreamPtr> conn = pair.client->Handshake(recorder);
  if (!conn) {
    finish();
    return Fail(conn.error());
  }
  Result<Bytes> answer = [&]() -> Result<Bytes> {
    TRY((*conn)->Write(message));
    return ReadBytes(**conn, 2 * message.size());
  }();
  finish();
  return answer;
}

TEST(VlessEncryption, ReadsValues) {
  EXPECT_EQ(Must(NewClient("")), nullptr);
  EXPECT_EQ(Must(NewServer("none")), nullptr);
  const Keys key = X25519Key();
  const std::string base = "mlkem768x25519plus.native.";
  EXPECT_OK(NewClient(base + "1rtt." + key.client));
  EXPECT_OK(NewClient(base + "0rtt." + key.client + ".100-35-40.10-0-5.50-0-100"));
  // The keys of a refused value are not shown.
  EXPECT_EQ(ErrorText(NewClient(base + "2rtt." + key.client)),
            "invaild vless encryption value: mlkem768x25519plus.native.2rtt.***");
  EXPECT_EQ(ErrorText(NewServer("mlkem768x25519plus.native.600s")),
            "invaild vless decryption value: mlkem768x25519plus.native.600s");
  EXPECT_EQ(ErrorText(NewServer(base + "6x0s." + key.server)),
            "invaild vless decryption value: mlkem768x25519plus.native.6x0s.***");
  EXPECT_EQ(ErrorText(NewServer("mlkem768x25519plus.other.600s." + key.server)),
            "invaild vless decryption value: mlkem768x25519plus.other.600s.***");
  // A client's key on the server's side has the wrong size.
  EXPECT_THAT(ErrorText(NewServer(base + "600s." + MlKemKey().client)),
              testing::StartsWith("invaild vless decryption value"));
  for (const std::string_view lifetime : {"600s", "300-600", "0s"}) {
    EXPECT_OK(NewServer(base + std::string(lifetime) + "." + key.server)) << lifetime;
  }
  EXPECT_EQ(ErrorText(NewClient(base + "1rtt." + key.client + ".50-35-40")),
            "failed to use encryption: first padding length must not be smaller than 35");
}

TEST(VlessEncryption, ChecksPadding) {
  struct Case {
    std::string_view padding;
    std::string_view error;
  };
  const Case cases[] = {
      {"", ""},
      {"100-35-40", ""},
      {"50-35-40", "first padding length must not be smaller than 35"},
      {"100-34-40", "first padding length must not be smaller than 35"},
      {"100-35-40.abc", "invalid padding lenth/gap parameter: abc"},
      {"100-35-40.1--2", "invalid padding lenth/gap parameter: 1--2"},
      {"100-35-40.1-2-x", R"(parsing "x": invalid syntax)"},
      {"100-35-65553", ""},
      {"100-35-65000.5-0-9999999.100-0-553", ""},
      {"100-35-65000.5-0-9999999.100-0-554", "total padding length must not be larger than 65553"},
      {"100-35-40.0-0-0.100-9223372036854775807-0.0-0-0.100-9223372036854775807-0",
       "total padding length must not be larger than 65553"},
  };
  for (const Case& c : cases) {
    std::vector<PaddingItem> lengths;
    std::vector<PaddingItem> gaps;
    const Status parsed = ParsePadding(c.padding, lengths, gaps);
    EXPECT_EQ(parsed ? "" : parsed.error().text(), c.error) << c.padding;
  }
  std::vector<PaddingItem> lengths;
  std::vector<PaddingItem> gaps;
  ASSERT_OK(ParsePadding("100-35-40.10-0-5.50-0-100.1-2-3-4", lengths, gaps));
  EXPECT_EQ(lengths.size(), 2);
  EXPECT_EQ(gaps.size(), 2);

  ClientInstance instance;
  const Bytes key(32, 9);
  EXPECT_EQ(ErrorText(instance.Init({}, 0, 0, "")), "empty nfsPKeysBytes");
  ASSERT_OK(instance.Init({key}, 0, 0, ""));
  EXPECT_EQ(ErrorText(instance.Init({key}, 0, 0, "")), "already initialized");
}

TEST(VlessEncryption, DrawsPadding) {
  bool second_drawn = false;
  bool second_skipped = false;
  for (int i = 0; i < 200; ++i) {
    EXPECT_LT(RandBetween(0, 100), 100);
    EXPECT_EQ(RandBetween(7, 7), 7);
    const PaddingPlan plan = CreatPadding({}, {});
    ASSERT_EQ(plan.lengths.size(), 2);
    ASSERT_EQ(plan.gaps.size(), 1);
    EXPECT_GE(plan.lengths[0], 111);
    EXPECT_LE(plan.lengths[0], 1110);
    (plan.lengths[1] > 0 ? second_drawn : second_skipped) = true;
  }
  EXPECT_TRUE(second_drawn && second_skipped);
}

TEST(VlessEncryption, CarriesEveryModeAndChain) {
  const Keys x1 = X25519Key();
  const Keys x2 = X25519Key();
  const Keys m = MlKemKey();
  const std::vector<std::vector<Keys>> chains = {{x1}, {m}, {x1, m}, {m, x2, x1}};
  const Bytes message = platform::RandomBytes(20000);
  Bytes doubled = message;
  Append(doubled, ByteView(message));
  for (const std::string_view mode : {"native", "xorpub", "random"}) {
    for (const std::vector<Keys>& chain : chains) {
      SCOPED_TRACE(fmt::format("{} with {} keys", mode, chain.size()));
      const Pair pair = Make(mode, "0rtt", "600s", chain, "100-35-300.10-0-5.50-0-100");
      // The first connection is full and brings a ticket, with which the second sends at once.
      for (int round = 0; round < 3; ++round) {
        Outcome outcome;
        EXPECT_EQ(Must(Exchange(pair, message, &outcome)), doubled);
        size_t relays = 0;
        for (const Keys& key : chain) relays += key.client.size() < 100 ? 64 : 1120;
        const size_t first = outcome.client_wire->writes[0];
        if (round == 0) {
          EXPECT_GT(first, 16 + relays - 32 + 1250);
        } else {
          // The early hello goes out with the three records of the first write.
          EXPECT_EQ(first, 16 + relays - 32 + 50 + 3 * (5 + 16) + message.size());
        }
      }
    }
  }
}

TEST(VlessEncryption, SizesTheFullHello) {
  const Pair pair = Make("native", "1rtt", "0s", {X25519Key()}, "100-35-35");
  Outcome outcome;
  ASSERT_OK(Exchange(pair, AsBytes("x"), &outcome));
  // 16 + 32 + 1250 + 35, and then one record of one byte.
  EXPECT_EQ(outcome.client_wire->writes, (std::vector<size_t>{1333, 5 + 17}));
  EXPECT_EQ(ToBytes(ByteView(outcome.client_wire->written).subspan(1333, 5)), Hex("1703030011"));

  const Pair two = Make("native", "1rtt", "0s", {X25519Key(), MlKemKey()}, "100-35-35");
  ASSERT_OK(Exchange(two, AsBytes("x"), &outcome));
  EXPECT_EQ(outcome.client_wire->writes[0], 16 + 1152 + 1250 + 35);
}

TEST(VlessEncryption, FallsBackToChaChaForAClientWithoutAes) {
  const Pair pair = Make("random", "0rtt", "600s", {MlKemKey()});
  pair.client->SetUseAes(false);
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(Must(Exchange(pair, AsBytes("ab"))), ToBytes(AsBytes("abab")));
  }
}

TEST(VlessEncryption, RefusesStrangersAndReplays) {
  const Keys x1 = X25519Key();
  const Keys x2 = X25519Key();
  {
    // The same keys in another order.
    const Pair pair = Make("native", "1rtt", "0s", {x1, x2});
    const Pair swapped = Make("native", "1rtt", "0s", {x2, x1});
    Outcome outcome;
    EXPECT_FALSE(Exchange({pair.client, swapped.server}, AsBytes("a"), &outcome));
    EXPECT_THAT(ErrorText(outcome.server), testing::StartsWith("unexpected hash32: ["));
  }
  const Pair pair = Make("xorpub", "0rtt", "600s", {x1});
  ASSERT_OK(Exchange(pair, AsBytes("a")));
  Outcome early;
  ASSERT_OK(Exchange(pair, AsBytes("a"), &early));
  {
    // The same early hello again.
    const auto wire = std::make_shared<ScriptedStream>(early.client_wire->written);
    EXPECT_EQ(ErrorText(pair.server->Handshake(wire)), "replay detected");
    EXPECT_TRUE(wire->written().empty());
  }
  {
    const Pair no_tickets = Make("xorpub", "1rtt", "0s", {x1});
    Outcome outcome;
    EXPECT_FALSE(Exchange({pair.client, no_tickets.server}, AsBytes("a"), &outcome));
    EXPECT_EQ(ErrorText(outcome.server), "0-RTT is not allowed");
    // It closes without a word, and the client's next hello is full.
    EXPECT_EQ(Must(Exchange({pair.client, no_tickets.server}, AsBytes("a"), &outcome)),
              ToBytes(AsBytes("aa")));
    EXPECT_GT(outcome.client_wire->writes[0], 1250);
  }
  ASSERT_OK(Exchange(pair, AsBytes("a")));
  {
    // A server that has forgot the ticket answers noise, and the client's next hello is full.
    const Pair forgetful = Make("xorpub", "1rtt", "600s", {x1});
    const auto wire = std::make_shared<ScriptedStream>(early.client_wire->written);
    EXPECT_EQ(ErrorText(forgetful.server->Handshake(wire)), "expired ticket");
    EXPECT_GE(wire->written().size(), 1279);
    EXPECT_LE(wire->written().size(), 2278);
    Outcome outcome;
    EXPECT_EQ(ErrorText(Exchange({pair.client, forgetful.server}, AsBytes("a"), &outcome)),
              "new handshake needed");
    EXPECT_EQ(Must(Exchange({pair.client, forgetful.server}, AsBytes("a"), &outcome)),
              ToBytes(AsBytes("aa")));
    EXPECT_GT(outcome.client_wire->writes[0], 1250);
  }
  {
    const Pair other = Make("xorpub", "1rtt", "600s", {X25519Key()});
    Outcome outcome;
    EXPECT_FALSE(Exchange({pair.client, other.server}, AsBytes("a"), &outcome));
    EXPECT_FALSE(outcome.server);
  }
}

// A full hello, cut anywhere or sent a byte at a time.
TEST(VlessEncryption, ServerSurvivesAnyDelivery) {
  for (const std::string_view mode : {"native", "random"}) {
    const Pair pair = Make(mode, "1rtt", "600s", {X25519Key(), MlKemKey()}, "100-35-300");
    // The client writes its whole hello before it waits for an answer, which never comes.
    const auto recorded = std::make_shared<ScriptedStream>();
    EXPECT_FALSE(pair.client->Handshake(recorded));
    const Bytes hello = recorded->written();
    ASSERT_GT(hello.size(), 2000);
    ASSERT_OK(pair.server->Handshake(
        WithFaults(std::make_shared<ScriptedStream>(hello), {.max_read = 1})));
    for (size_t cut = 0; cut < hello.size(); cut += cut < 40 ? 1 : 97) {
      EXPECT_FALSE(pair.server->Handshake(
          WithFaults(std::make_shared<ScriptedStream>(hello), {.cut_at = cut})))
          << cut;
    }
    for (size_t flip = 0; flip < hello.size(); flip += 61) {
      EXPECT_FALSE(pair.server->Handshake(
          WithFaults(std::make_shared<ScriptedStream>(hello), {.flip_at = flip})))
          << flip;
    }
  }
}

CommonConnSetup RecordSetup(bool use_aes) {
  CommonConnSetup setup;
  setup.use_aes = use_aes;
  setup.united_key = crypto::ToSecret(Bytes(96, 5));
  setup.aead.emplace(AsBytes("send"), setup.united_key, use_aes);
  setup.peer_aead.emplace(AsBytes("send"), setup.united_key, use_aes);
  return setup;
}

TEST(VlessEncryption, FramesRecords) {
  const auto wire = std::make_shared<Recorder>(std::make_shared<ScriptedStream>());
  CommonConn writer(wire, RecordSetup(true));
  const Bytes message = platform::RandomBytes(20000);
  ASSERT_OK(writer.Write(message));
  ASSERT_OK(writer.Write({}));
  ASSERT_OK(writer.Write(AsBytes("z")));
  // Three records, which one write carries, and a fourth.
  EXPECT_EQ(wire->writes, (std::vector<size_t>{5 + 8208 + 5 + 8208 + 5 + 3632, 5 + 17}));
  for (const auto& [at, header] : {std::pair{0, "1703032010"},
                                   {8213, "1703032010"},
                                   {2 * 8213, "1703030e30"},
                                   {2 * 8213 + 3637, "1703030011"}}) {
    EXPECT_EQ(ToBytes(ByteView(wire->written).subspan(at, 5)), Hex(header)) << at;
  }
  Bytes plain = message;
  plain.push_back('z');

  // Also a byte at a time, cut anywhere, and with a bit flipped anywhere.
  const Decoder decode = [&](StreamPtr in) -> Result<StreamPtr> {
    return std::make_shared<CommonConn>(in, RecordSetup(true));
  };
  EXPECT_OK(CheckDecoder(decode, wire->written, plain));
  EXPECT_OK(CheckTamperProof(decode, ByteView(wire->written).first(8213 + 40),
                             ByteView(plain).first(8192)));

  // Small reads take a record piece by piece.
  CommonConn reader(std::make_shared<ScriptedStream>(wire->written), RecordSetup(true));
  std::array<uint8_t, 100> piece;
  EXPECT_EQ(Must(reader.Read(piece)), 100);
  EXPECT_EQ(reader.Unread(), 8092);

  // The other cipher does not open it.
  CommonConn stranger(std::make_shared<ScriptedStream>(wire->written), RecordSetup(false));
  EXPECT_FALSE(stranger.Read(piece));
}

TEST(VlessEncryption, SealsALeftoverUnderARecordWithItsBatch) {
  const auto wire = std::make_shared<Recorder>(std::make_shared<ScriptedStream>());
  CommonConn writer(wire, RecordSetup(true));
  const size_t batch = FramedStream::kBatchSize;
  const Bytes plain = PatternBytes(2 * (batch + kMaxRecordPayload) + 1);
  ASSERT_OK(writer.Write(ByteView(plain).first(batch + kMaxRecordPayload)));
  ASSERT_OK(writer.Write(ByteView(plain).subspan(batch + kMaxRecordPayload)));
  // A whole record more goes with the first batch; one byte more than that is a write of its own.
  constexpr size_t kRecord = kRecordHeaderSize + kMaxRecordPayload + kTagSize;
  EXPECT_EQ(wire->writes, (std::vector<size_t>{17 * kRecord, 16 * kRecord,
                                               kRecord + kRecordHeaderSize + 1 + kTagSize}));
  CommonConn reader(std::make_shared<ScriptedStream>(wire->written), RecordSetup(true));
  EXPECT_EQ(Must(ReadBytes(reader, plain.size())), plain);
}

// The records, and the masks of their headers, say nothing of how a stream ends, so that one that
// broke, as a relay's does whose other side was reset, lets the abort through to the connection
// beneath, and the peer takes what came for no whole, either way round; one that is closed ends as
// it always has.
TEST(VlessEncryption, PassesAnAbortToTheConnectionBeneath) {
  const auto masked = [](StreamPtr wire) -> StreamPtr {
    const Bytes key(96, 1);
    const Bytes iv(16, 2);
    return std::make_shared<XorConn>(std::move(wire), NewCtr(key, iv), NewCtr(key, iv), 0, 0);
  };
  for (const bool mask : {false, true}) {
    for (const bool from_client : {false, true}) {
      for (const bool broke : {false, true}) {
        SCOPED_TRACE(fmt::format("{} {} {}", mask, from_client, broke));
        auto [near, far] = TcpPair();
        if (mask) {
          near = masked(near);
          far = masked(far);
        }
        CommonConn client(near, RecordSetup(true));
        CommonConn server(far, RecordSetup(true));
        EXPECT_OK(
            CheckEndCrosses(client, server, from_client, broke ? Ending::kAbort : Ending::kClose));
      }
    }
  }
}

TEST(VlessEncryption, DecodesHeaders) {
  EXPECT_EQ(ErrorText(DecodeHeader(Hex("1703030010"))), "invalid header: [23 3 3 0 16]");
  EXPECT_FALSE(DecodeHeader(Hex("1703034269")));
  EXPECT_FALSE(DecodeHeader(Hex("1603030100")));
  EXPECT_EQ(Must(DecodeHeader(Hex("1703030011"))), 17u);
  EXPECT_EQ(Must(DecodeHeader(Hex("1703034268"))), 17000u);
}

TEST(VlessEncryption, MasksOnlyHeaders) {
  const Bytes key(96, 1);
  const Bytes iv(16, 2);
  const auto wire = std::make_shared<ScriptedStream>();
  XorConn out(wire, NewCtr(key, iv), std::nullopt, 3, 0);
  // Three bytes pass, then a header of a 2-byte body, the body, and half a header.
  ASSERT_OK(out.Write(Hex("aabbcc 1703030002 0102 17")));
  ASSERT_OK(out.Write(Hex("03030001 ff")));
  const ByteView sent = wire->written();
  EXPECT_EQ(ToBytes(sent.first(3)), Hex("aabbcc"));
  EXPECT_NE(ToBytes(sent.subspan(3, 5)), Hex("1703030002"));
  EXPECT_EQ(ToBytes(sent.subspan(8, 2)), Hex("0102"));
  EXPECT_EQ(sent.back(), 0xff);

  XorConn in(WithFaults(std::make_shared<ScriptedStream>(sent), {.max_read = 1}), NewCtr(key, iv),
             NewCtr(key, iv), 0, 3);
  EXPECT_EQ(Must(ReadBytes(in, sent.size())), Hex("aabbcc 1703030002 0102 1703030001 ff"));
}

}  // namespace
}  // namespace kestrune::vless::encryption
