/*
 * Runs the Shadowsocks methods against themselves and against fixed messages, over scripted
 * streams, pipes, loopback sockets and multiplexed sessions. Most tests build client and server by
 * name with Fresh, which gives both the same key, then let one side seal what the other opens.
 * Some record a request as bytes first and feed it to a server later, which allows replay, damage
 * and odd delivery. The later tests cover what the 2022 methods add: time and repeat checks,
 * replies bound to their request, and identity headers.
 */
#include "core/Corvane/transport/shadowsocks/method.h"

#include "base/encoding.h"
#include "base/text.h"
#include "core/Corvane/common/net/relay.h"
#include "core/runtime/pipe.h"
#include "core/runtime/socket.h"
#include "core/wire/crypto/aes.h"
#include "core/wire/crypto/blake3.h"
#include "core/wire/mux/yamux.h"
#include "tests/support/framing/clock_at.h"
#include "tests/support/framing/decoder_check.h"
#include "tests/support/leak_check.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/streams.h"

namespace kestrune::shadowsocks {
namespace {

using namespace test;

// Every name, the last one too, is followed by a space, because the damage test looks up a name
// plus a space. Without it "chacha20" would be found inside "chacha20-ietf-poly1305" and be held
// to a check it cannot pass.
constexpr std::string_view kAuthenticated =
    "aes-128-gcm aes-192-gcm aes-256-gcm aes-128-ccm aes-192-ccm aes-256-ccm "
    "chacha20-ietf-poly1305 xchacha20-ietf-poly1305 chacha8-ietf-poly1305 xchacha8-ietf-poly1305 "
    "ascon128 ascon128a aegis-128l aegis-256 aes-128-gcm-siv aes-256-gcm-siv "
    "lea-128-gcm lea-192-gcm lea-256-gcm rabbit128-poly1305 "
    "2022-blake3-aes-128-gcm 2022-blake3-aes-256-gcm 2022-blake3-aes-128-ccm "
    "2022-blake3-aes-256-ccm 2022-blake3-chacha20-poly1305 2022-blake3-chacha8-poly1305 ";
constexpr std::string_view kUnauthenticated =
    "none aes-128-ctr aes-192-ctr aes-256-ctr aes-128-cfb aes-192-cfb aes-256-cfb rc4-md5 "
    "chacha20 chacha20-ietf xchacha20";

constexpr std::string_view kAes2022 = "2022-blake3-aes-128-gcm";
// Holds 16 bytes once decoded, as kAes2022 demands; RefusesBadSettings reuses it as a key too
// short for a method that needs 32.
constexpr std::string_view kUserKey = "AAECAwQFBgcICQoLDA0ODw==";

NetAddr Target() { return NetAddr::FromHost("example.com", 443); }

// The 2022 methods want a base64 key of their exact size, 16 bytes where the name says 128 and 32
// otherwise; the older ones take the same text as a password. Two calls with one name give methods
// that understand each other but share no memory of salts or packet ids seen.
MethodPtr Fresh(std::string_view name) {
  return Must(NewMethod(name, Base64Encode(PatternBytes(Contains(name, "128") ? 16 : 32))));
}

// Returns what a client puts on the wire for a request and the given writes. No server answers, so
// it works only while dialling and writing do not wait for a reply.
Bytes RecordRequest(Method& method, std::initializer_list<std::string_view> writes) {
  const auto wire = std::make_shared<ScriptedStream>();
  const StreamPtr stream = Must(method.DialConn(wire, Target()));
  for (const std::string_view text : writes) Must(stream->Write(AsBytes(text)));
  return wire->written();
}

Result<Request> Accept(Method& method, ByteView wire) {
  return method.AcceptConn(std::make_shared<ScriptedStream>(wire));
}

class EveryMethod : public testing::TestWithParam<std::string_view> {};
// GoogleTest allows only letters, digits and underscores in a parameter's name, so "aes-128-gcm"
// runs as "aes_128_gcm".
INSTANTIATE_TEST_SUITE_P(, EveryMethod, testing::ValuesIn([] {
                           std::vector<std::string_view> names = Fields(kAuthenticated);
                           for (const auto name : Fields(kUnauthenticated)) names.push_back(name);
                           return names;
                         }()),
                         [](const auto& info) { return ReplaceAll(info.param, "-", "_"); });

TEST_P(EveryMethod, DecodesAnyDeliveryAndNoticesDamage) {
  // The empty write in the middle must neither end the stream nor add to it: the server has to
  // read exactly "first, second".
  const Bytes wire = RecordRequest(*Fresh(GetParam()), {"first, ", "", "second"});
  const Decoder server = [](StreamPtr in) -> Result<StreamPtr> {
    // A new server for each run, since the same bytes are decoded again and again and a 2022
    // server that had seen their salt would refuse them.
    Request request = TRY(Fresh(GetParam())->AcceptConn(in));
    EXPECT_EQ(request.destination, Target());
    return request.stream;
  };
  EXPECT_OK(CheckDecoder(server, wire, AsBytes("first, second")));
  // Only a method that authenticates can notice a changed byte; under a bare key stream it merely
  // reads as another byte.
  if (Contains(kAuthenticated, std::string(GetParam()) + " ")) {
    EXPECT_OK(CheckTamperProof(server, wire, AsBytes("first, second")));
  }
}

TEST_P(EveryMethod, EchoesStreamsAndDatagrams) {
  // Declared first and so destroyed last, after the streams and methods whose leftovers it looks
  // for.
  const LeakCheck leaks;
  const MethodPtr server = Fresh(GetParam());
  const MethodPtr client = Fresh(GetParam());
  auto [near, far] = Pipe();
  Spawn([server, far = far] { Echo(Must(server->AcceptConn(far)).stream); });
  // With reads capped at 999 bytes, the 400,000 echoed bytes need more than 400 of them, so chunks
  // arrive split at places unrelated to their own bounds.
  const StreamPtr stream = Must(client->DialConn(WithFaults(near, {.max_read = 999}), Target()));
  // An empty write before any payload must succeed without upsetting the exchange that follows.
  ASSERT_OK(stream->Write({}));
  EXPECT_OK(CheckEcho(*stream, 400'000));
  stream->Close();

  const auto codec = Must(client->NewPacketCodec());
  for (const std::string_view text : {"ping", ""}) {
    // The server seals its answer with the codec that came with the request, not with one of its
    // own, as the 2022 methods tie a reply to the client's session.
    PacketRequest request = Must(server->AcceptPacket(Must(codec->Seal(AsBytes(text), Target()))));
    const Packet reply =
        Must(codec->Open(Must(request.replies->Seal(request.payload, request.destination))));
    EXPECT_EQ(AsText(reply.data), text);
    EXPECT_EQ(reply.addr, Target());
  }
  // Too short for every method: even under "none", where nothing precedes the target, an IPv4
  // target alone takes 7 bytes, one for the type, four for the address and two for the port.
  for (size_t size = 0; size < 7; ++size)
    EXPECT_FALSE(server->AcceptPacket(Buffer::CopyOf(Bytes(size))));
}

// Where nothing is authenticated, every datagram opens as some reply, so that a stranger who knows
// the client's port could answer in the server's stead.
TEST(Shadowsocks, TakesUnauthenticatedRepliesOnlyFromTheServer) {
  for (const std::string_view name : Fields(kUnauthenticated)) {
    const MethodPtr server = Fresh(name);
    const PacketStreamPtr server_socket = Must(ListenUdp(Loopback()));
    const PacketStreamPtr stranger = Must(ListenUdp(Loopback()));
    const PacketStreamPtr conn = Must(Fresh(name)->DialPacketConn(
        Must(ListenUdp(Loopback())), server_socket->LocalAddr().endpoint()));
    ASSERT_OK(conn->WriteTo(AsBytes("ping"), Target()));
    // Turns a lost datagram into a failed test instead of one that hangs.
    server_socket->SetReadDeadline(After(5s));
    const Packet sent = Must(server_socket->ReadPacket());
    const PacketRequest request = Must(server->AcceptPacket(Buffer::CopyOf(sent.data.view())));
    // Both replies are sealed by the real server's codec, so the forged one differs from the true
    // one only in the socket it comes from.
    const auto reply = [&](std::string_view text) {
      return Must(request.replies->Seal(AsBytes(text), request.destination));
    };
    // Sent before the true reply, so that a client which took it would read "forged" first.
    ASSERT_OK(stranger->WriteTo(reply("forged"), sent.addr));
    ASSERT_OK(server_socket->WriteTo(reply("pong"), sent.addr));
    conn->SetReadDeadline(After(5s));
    EXPECT_EQ(AsText(Must(conn->ReadPacket()).data), "pong") << name;
  }
}

TEST(Shadowsocks, WritesManyChunksAtOnceAndHoldsNoBufferWhenIdle) {
  const CipherPtr cipher = Must(PickCipher("aes-128-gcm", {}, "p"));
  const auto wire = std::make_shared<ScriptedStream>();
  // The first write beneath succeeds and a second would fail, so the salt and all chunks have to
  // go down together.
  const StreamPtr writer = cipher->StreamConn(WithFaults(wire, {.fail_at_step = 1}));
  ASSERT_OK(writer->Write(Bytes(40'000)));
  // A chunk carries at most 16,383 bytes, so 40,000 make three (16,383 + 16,383 + 7,234). Each
  // adds 34 bytes: a 2-byte length with its 16-byte tag, and the payload's 16-byte tag. With the
  // 16-byte salt in front the total is 40,118.
  EXPECT_EQ(wire->written().size(), 16 + 40'000 + 3 * 34);

  const StreamPtr reader = cipher->StreamConn(std::make_shared<ScriptedStream>(wire->written()));
  Bytes plain(50'000);
  // One read must cross chunk bounds and return everything that is there, as the buffer has room
  // for more.
  EXPECT_EQ(Must(reader->Read(plain)), 40'000);
  // Counted while reader and writer still exist: a drained connection may not keep a buffer for
  // its next read.
  EXPECT_EQ(Buffer::CountInUse(), 0);
}

// The sealed chunks say nothing of how a stream ends, so that a stream that broke rather than
// ended, as a relay's does whose other side was reset, lets the abort through to the connection
// beneath, here a stream of a session that says so with a reset, and the peer takes what came for
// no whole, either way round; one that is closed ends as it always has.
TEST(Shadowsocks, PassesAnAbortToTheConnectionBeneath) {
  const LeakCheck leaks;
  for (const std::string_view name : {std::string_view("aes-128-gcm"), kAes2022}) {
    const MethodPtr method = Fresh(name);
    for (const bool from_client : {false, true}) {
      for (const bool broke : {false, true}) {
        SCOPED_TRACE(fmt::format("{} {} {}", name, from_client, broke));
        auto [near, far] = Pipe();
        const mux::SessionPtr near_session = mux::NewYamuxClient(near);
        const mux::SessionPtr far_session = mux::NewYamuxServer(far);
        const StreamPtr client = Must(method->DialConn(Must(near_session->OpenStream()), Target()));
        // One exchange each way gets the salts and headers across first, so that the ending meets
        // a stream already in use in both directions.
        ASSERT_OK(client->Write(AsBytes("hi")));
        const StreamPtr served = Must(method->AcceptConn(Must(far_session->AcceptStream()))).stream;
        EXPECT_EQ(Must(ReadText(*served, 2)), "hi");
        ASSERT_OK(served->Write(AsBytes("ok")));
        EXPECT_EQ(Must(ReadText(*client, 2)), "ok");
        // The first stream is the one that ends, the second the one that must notice;
        // `from_client` swaps them.
        EXPECT_OK(CheckEndReaches(from_client ? *client : *served, from_client ? *served : *client,
                                  broke ? Ending::kAbort : Ending::kClose));
        client->Close();
        served->Close();
      }
    }
  }
}

// A download through a client whose server's chunks stop mid-way, or fail their check, reaches the
// program through a relay as one that broke, and not as a whole that ended in order.
TEST(Shadowsocks, ADownloadThatBrokeReachesTheProgramAsBroken) {
  const LeakCheck leaks;
  // What the server's side sends after a chunk that checks out: one whose tag does not, and one
  // that ends mid-way.
  for (const size_t garbage : {40, 5}) {
    // A chunk opens with its sealed length, 2 + 16 = 18 bytes. Of 40 bytes the first 18 are
    // checked and fail; 5 bytes never fill the 18 and run into the end of the connection.
    SCOPED_TRACE(garbage);
    const MethodPtr method = Fresh("aes-128-gcm");
    auto [near, far] = TcpPair();
    const StreamPtr client = Must(method->DialConn(near, Target()));
    // Borrows `client` by reference, so it has to be declared after it and thus go first.
    const TcpServer relay([&](const StreamPtr& program) { Relay(*program, *client); });
    const StreamPtr program = Must(ConnectTcp({}, relay.addr()));
    ASSERT_OK(program->Write(AsBytes("hi")));
    const StreamPtr served = Must(method->AcceptConn(far)).stream;
    EXPECT_EQ(Must(ReadText(*served, 2)), "hi");
    ASSERT_OK(served->Write(AsBytes("ok")));
    EXPECT_EQ(Must(ReadText(*program, 2)), "ok");
    // Written to the bare connection beneath the cipher, so these bytes reach the client unsealed.
    ASSERT_OK(far->Write(PatternBytes(garbage)));
    // The connection itself ends in order, which leaves the bad chunk as the only sign that the
    // download broke.
    far->Close();
    const Result<uint8_t> read = ReadU8(*program);
    // An ordinary end here would let the program take a truncated download for a complete one.
    EXPECT_TRUE(FailedWith(read, kErrConnectionReset)) << ErrorText(read);
    program->Close();
  }
}

TEST(Shadowsocks, RefusesBadSettings) {
  const std::tuple<std::string_view, std::string_view, std::string_view> cases[] = {
      {"AES-128-GCM", "p", "cipher not supported"},
      {"aes-128-gcm", "", "missing password"},
      {"aez-384", "p", "method aez-384 is not supported"},
      {kAes2022, "a pass phrase", "bad key: need 16 bytes in base64"},
      {"2022-blake3-aes-256-gcm", kUserKey, "bad key: need 32 bytes in base64"},
  };
  for (const auto& [name, password, expected] : cases) {
    EXPECT_EQ(ErrorText(NewMethod(name, password)), expected);
  }
  // A key handed over directly skips the password and is only measured. The capitals do no harm
  // here, whereas NewMethod refuses them.
  EXPECT_EQ(ErrorText(PickCipher("AES-128-CFB", Bytes(32), "")), "key size error: need 16 bytes");
  // PickCipher does not know "none" by that name, only as "DUMMY", as the next test shows.
  EXPECT_EQ(ErrorText(PickCipher("none", {}, "p")), "cipher not supported");
}

TEST(Shadowsocks, PickCipherKnowsOtherSpellings) {
  const std::pair<std::string_view, std::string_view> same[] = {
      {"Aes-256-Gcm", "aes-256-gcm"},
      {"AEAD_CHACHA20_POLY1305", "chacha20-ietf-poly1305"},
      {"xchacha8-ietf-poly1305", "xchacha20-ietf-poly1305"},
      {"DUMMY", "none"}};
  for (const auto& [spelling, exact] : same) {
    // One lookup seals and the other opens under the same password, so the text comes back only if
    // both names lead to the same algorithm and key size.
    Buffer sealed = Must(Must(PickCipher(spelling, {}, "p"))->Pack({AsBytes("hi")}));
    const Buffer opened = Must(Must(PickCipherExactly(exact, "p"))->Unpack(std::move(sealed)));
    EXPECT_EQ(AsText(opened), "hi");
  }
}

TEST(Shadowsocks2022, AcceptsTheKnownAnswersOnceAndOnlyInTime) {
  const Bytes stream =
      Hex("101112131415161718191a1b1c1d1e1f f62b42ac395d4aead07a784306c9577aa6708e9531ac03fac171bb"
          "e3556947a04811195762835df9a14d573e682101aefe53f2eb016a");
  const Bytes datagram =
      Hex("60e6329a5764a6b61be64ffb3ed4bb6a"
          "3baec34671b1fe4b5faec63ab378f45645fb3a190f228d639b2310bfbd22da94a8cb99d5");
  const MethodPtr server = Must(NewMethod(kAes2022, kUserKey));
  // Forty seconds off is refused on either side and the ten seconds used further down are
  // accepted, so the limit lies between them.
  for (const int skew : {-40, 40}) {
    const ClockAt clock(1700000000 + skew);
    // The same server takes these very bytes later on, so a message refused for its time must not
    // be remembered as seen; otherwise the later attempt would fail with "salt not unique".
    EXPECT_EQ(ErrorText(Accept(*server, stream)), "bad timestamp");
    EXPECT_EQ(ErrorText(server->AcceptPacket(Buffer::CopyOf(datagram))), "bad timestamp");
  }

  const ClockAt clock(1700000000 - 10);
  const Request request = Must(Accept(*server, stream));
  EXPECT_EQ(request.destination.ToString(), "192.0.2.1:80");
  EXPECT_EQ(AsText(Must(ReadAll(*request.stream, 10))), "hi");
  EXPECT_EQ(ErrorText(Accept(*server, stream)), "salt not unique");

  const PacketRequest packet = Must(server->AcceptPacket(Buffer::CopyOf(datagram)));
  EXPECT_EQ(packet.flow, "a0a1a2a3a4a5a6a7");
  EXPECT_EQ(AsText(packet.payload), "hi");
  EXPECT_EQ(ErrorText(server->AcceptPacket(Buffer::CopyOf(datagram))), "packet id not unique");
}

TEST(Shadowsocks2022, AClientTakesOnlyTheAnswersToItsOwnRequests) {
  const MethodPtr method = Fresh(kAes2022);
  // The method's answer to one request is recorded, then played to a second request, whose random
  // salt differs from the one the answer repeats. Dialling still succeeds; the mismatch shows at
  // the first read.
  const auto server_side = std::make_shared<ScriptedStream>(RecordRequest(*method, {"a"}));
  ASSERT_OK(Must(method->AcceptConn(server_side)).stream->Write(AsBytes("for another")));
  const StreamPtr other =
      Must(method->DialConn(std::make_shared<ScriptedStream>(server_side->written()), Target()));
  EXPECT_EQ(ErrorText(ReadU8(*other)), "bad request salt");

  // Each fresh server stands for a restart, which gives the flow a new session at its end.
  const auto codec = Must(method->NewPacketCodec());
  // `codec` stays the same across calls, so the client's session id is constant while the server's
  // changes each time.
  const auto reply = [&] {
    return Must(Must(Fresh(kAes2022)->AcceptPacket(Must(codec->Seal({}, Target()))))
                    .replies->Seal({}, Target()));
  };
  // A codec that never sent the request has another session id and must refuse the reply.
  EXPECT_EQ(ErrorText(Must(method->NewPacketCodec())->Open(reply())), "bad client session id");
  EXPECT_OK(codec->Open(reply()));
  EXPECT_OK(codec->Open(reply()));
  // The first server session and one change are accepted; a third so soon after is not.
  EXPECT_EQ(ErrorText(codec->Open(reply())), "the server's session changes too often");
}

// The test plays the relay that holds the first key and passes the rest on.
TEST(Shadowsocks2022, IdentityHeadersNameTheUserToARelay) {
  const Bytes relay_key = Hex("202122232425262728292a2b2c2d2e2f");
  const Bytes user_hash = Hex("a6a492965517a830cb75fdb713465aa4");
  const MethodPtr client =
      Must(NewMethod(kAes2022, fmt::format("{}:{}", Base64Encode(relay_key), kUserKey)));
  const MethodPtr server = Must(NewMethod(kAes2022, kUserKey));
  // Cuts the 16 bytes after the salt or packet header out of the message and decrypts them as one
  // AES block. What remains has the layout of a message from a client that holds the user key
  // alone.
  const auto take_identity = [](Bytes& wire, ByteView key) {
    Bytes identity(wire.begin() + 16, wire.begin() + 32);
    wire.erase(wire.begin() + 16, wire.begin() + 32);
    Must(crypto::AesBlock::New(key)).Decrypt(identity);
    return identity;
  };

  Bytes stream = RecordRequest(*client, {"hi"});
  Bytes subkey(16);
  // For streams the identity is sealed under a subkey made from the relay's key and the salt, so
  // it looks different in each connection.
  crypto::Blake3DeriveKey("shadowsocks 2022 identity subkey",
                          ByteWriter().Put(relay_key).Put(ByteView(stream).first(16)).view(),
                          subkey);
  EXPECT_EQ(take_identity(stream, subkey), user_hash);
  EXPECT_OK(Accept(*server, stream));

  Bytes datagram = ToBytes(Must(Must(client->NewPacketCodec())->Seal({}, Target())));
  // A view into `datagram`. It survives the erase in take_identity, which moves only bytes behind
  // the first 16 and never reallocates.
  const MutableBytes header = MutableBytes(datagram).first(16);
  // Has to come before the XOR below, since the identity was mixed with the header in its plain
  // form.
  Must(crypto::AesBlock::New(relay_key)).Decrypt(header);
  Bytes identity = take_identity(datagram, relay_key);
  for (size_t i = 0; i < 16; ++i) identity[i] ^= header[i];
  EXPECT_EQ(identity, user_hash);
  // The server knows only the user's key, so the header is sealed again under that one, and only
  // after the XOR has used its plain bytes.
  Must(crypto::AesBlock::New(Must(Base64Decode(kUserKey)))).Encrypt(header);
  EXPECT_OK(server->AcceptPacket(Buffer::CopyOf(datagram)));
}

}  // namespace
}  // namespace kestrune::shadowsocks
