/*
 * Drives the SSH client against a small scripted server over an in-memory pipe, to pin down how a
 * channel's end maps to EOF and CLOSE messages. The OpenChannel fixture runs the server's Accept
 * in a second task while the client logs in and opens a channel, then joins that task. After that
 * the server does nothing by itself: a test sends channel messages through it and checks the
 * client's stream, or ends the stream and reads which messages the server receives. Packet ciphers
 * and sequence counters live in the server and advance with each packet, so its calls must follow
 * the order on the wire.
 */
#include "core/wire/ssh/client.h"

#include "core/runtime/pipe.h"
#include "core/runtime/task_group.h"
#include "core/wire/crypto/curve25519.h"
#include "core/wire/crypto/digest.h"
#include "core/wire/ssh/packet.h"
#include "platform/random.h"
#include "tests/support/result_matchers.h"
#include "tests/support/streams.h"

namespace kestrune::ssh {
namespace {

using test::Ending;
using test::Must;

// Writes an SSH string, a four-byte length and then the bytes, so "hi" takes six bytes. Returns
// the writer for chaining.
ByteWriter& Text(ByteWriter& writer, std::string_view text) {
  return writer.Prefixed(4, AsBytes(text));
}

// The server's side of a connection, as little of it as lets the client open one channel: the
// curve25519 exchange with an Ed25519 host key, AES-GCM both ways, and every login taken. Then it
// sends and reads the channel's messages as a test asks.
class ScriptedServer {
 public:
  explicit ScriptedServer(StreamPtr carrier) : carrier_(std::move(carrier)) {}

  // Up to the channel's confirmation.
  Status Accept() {
    TRY(carrier_->Write(AsBytes(std::string(kVersion) + "\r\n")));
    // Read byte by byte, since the client's first packet may follow its version line at once and
    // must stay in the carrier.
    std::string client_version;
    while (!client_version.ends_with("\r\n")) {
      client_version += char(TRY(ReadU8(*carrier_)));
    }
    // The exchange hash takes both version strings without their line ending.
    client_version.resize(client_version.size() - 2);

    ByteWriter init;
    init.U8(kKexInit).Put(platform::RandomArray<16>());
    // The order is fixed: key exchange, host key, then ciphers, MACs, compression and languages,
    // each as a pair for the two directions. No strict key exchange marker is offered, so sequence
    // numbers run on past the new keys.
    for (const std::string_view names : std::initializer_list<std::string_view>{
             "curve25519-sha256", "ssh-ed25519", kCipher, kCipher, "hmac-sha2-256", "hmac-sha2-256",
             "none", "none", "", ""}) {
      Text(init, names);
    }
    init.U8(0).U32(0);
    // Kept whole with its type byte, because the exchange hash covers both KEXINIT payloads
    // exactly as sent.
    const Bytes our_init = init.Take();
    TRY(Send(our_init));
    const Bytes their_init = TRY(NextOf(kKexInit));
    const Bytes ecdh_init = TRY(Next());
    ByteReader ecdh(ByteView(ecdh_init).subspan(1));
    const ByteView client_public = TRY(ecdh.Prefixed(4));

    const auto ephemeral = platform::RandomArray<32>();
    const crypto::Curve25519PublicKey server_public = crypto::X25519PublicKey(ephemeral);
    const crypto::Secret shared = TRY(crypto::X25519(ephemeral, client_public));
    const auto host_private = platform::RandomArray<32>();
    ByteWriter host_key;
    Text(host_key, "ssh-ed25519").Prefixed(4, crypto::Ed25519PublicKey(host_private));
    ByteWriter secret;
    // The shared secret is hashed as an SSH mpint: no leading zeros, and one zero byte in front if
    // the top bit is set, lest it read as negative. A 32-byte secret starting 00 9A is cut to 31
    // bytes, then written with length 32 as 00 9A and the rest.
    ByteView number(shared);
    while (!number.empty() && number[0] == 0) number = number.subspan(1);
    const bool high = !number.empty() && (number[0] & 0x80) != 0;
    secret.U32(uint32_t(number.size() + (high ? 1 : 0)));
    if (high) secret.U8(0);
    secret.Put(number);
    ByteWriter exchange;
    Text(exchange, client_version);
    Text(exchange, kVersion)
        .Prefixed(4, their_init)
        .Prefixed(4, our_init)
        .Prefixed(4, host_key.view())
        .Prefixed(4, client_public)
        .Prefixed(4, server_public)
        .Put(secret.view());
    // Both sides must hash the same fields in the same order, or the signature and every derived
    // key differ.
    const Bytes hash = crypto::Digest(crypto::Hash::kSha256, {exchange.view()});
    ByteWriter signature;
    Text(signature, "ssh-ed25519").Prefixed(4, crypto::Ed25519Sign(host_private, hash));
    ByteWriter reply;
    reply.U8(kKexEcdhReply)
        .Prefixed(4, host_key.view())
        .Prefixed(4, server_public)
        .Prefixed(4, signature.view());
    TRY(Send(reply.view()));
    TRY(Send(std::array<uint8_t, 1>{kNewKeys}));

    // The hash appears twice because the first exchange's hash is also the session identifier. One
    // digest gives 32 bytes, which is enough for this cipher's key and IV, and is cut to size.
    const auto derive = [&](char letter, size_t size) {
      Bytes key =
          crypto::Digest(crypto::Hash::kSha256,
                         {secret.view(), hash, AsBytes(std::string_view(&letter, 1)), hash});
      key.resize(size);
      return key;
    };
    const auto [key_size, iv_size] = *PacketCipher::Sizes(kCipher);
    // Each direction changes keys on its own: sending right after our NEWKEYS, receiving only once
    // the client's has been read under the old state. Letters B and D belong to server-to-client,
    // A and C to client-to-server.
    out_ = TRY(PacketCipher::New(kCipher, derive('D', key_size), derive('B', iv_size)));
    TRY(NextOf(kNewKeys));
    in_ = TRY(PacketCipher::New(kCipher, derive('C', key_size), derive('A', iv_size)));

    TRY(Next());  // the service request
    ByteWriter accept;
    accept.U8(kServiceAccept);
    Text(accept, "ssh-userauth");
    TRY(Send(accept.view()));
    TRY(Next());  // the login
    TRY(Send(std::array<uint8_t, 1>{kUserauthSuccess}));
    const Bytes open = TRY(Next());
    ByteReader opening(ByteView(open).subspan(1));
    TRY(opening.Prefixed(4));
    client_channel_ = TRY(opening.U32());
    ByteWriter confirmation;
    // Our own channel number is 0, with a window of 1 MiB and packets of up to 32768 bytes.
    confirmation.U8(kChannelOpenConfirmation).U32(client_channel_).U32(0).U32(1 << 20).U32(32768);
    return Send(confirmation.view());
  }

  // A message for the client's channel, with what follows its type and number.
  Status SendChannel(uint8_t type, ByteView rest = {}) {
    ByteWriter message;
    message.U8(type).U32(client_channel_).Put(rest);
    return Send(message.view());
  }

  // The types of the channel's messages that come until the client's CLOSE.
  Result<std::vector<uint8_t>> ReadUntilClose() {
    std::vector<uint8_t> types;
    while (types.empty() || types.back() != kChannelClose) {
      const uint8_t type = TRY(Next())[0];
      // Connection-wide messages have lower numbers and are dropped; a window adjustment would be
      // listed.
      if (type >= kChannelOpenConfirmation) types.push_back(type);
    }
    return types;
  }

 private:
  static constexpr std::string_view kVersion = "SSH-2.0-Scripted";
  static constexpr std::string_view kCipher = "aes128-gcm@openssh.com";

  Status Send(ByteView payload) {
    Buffer packet;
    out_.Seal(packet, {payload}, out_sequence_++);
    return carrier_->Write(packet);
  }

  Result<Bytes> Next() {
    // The first 16 bytes are enough to learn the whole packet's size; for a size of 48, another 32
    // are read. Only Open advances the sequence number, so both calls use the same one.
    Bytes packet(16);
    TRY(ReadFull(*carrier_, packet));
    const size_t size = TRY(in_.Size(packet, in_sequence_));
    packet.resize(size);
    TRY(ReadFull(*carrier_, MutableBytes(packet).subspan(16)));
    return ToBytes(TRY(in_.Open(packet, in_sequence_++)));
  }

  Result<Bytes> NextOf(uint8_t type) {
    Bytes payload = TRY(Next());
    if (payload[0] != type) return Fail("message {} where {} belonged", payload[0], type);
    return payload;
  }

  const StreamPtr carrier_;
  PacketCipher out_;
  PacketCipher in_;
  uint32_t out_sequence_ = 0;
  uint32_t in_sequence_ = 0;
  uint32_t client_channel_ = 0;
};

struct OpenChannel {
  OpenChannel() {
    auto [ours, theirs] = Pipe(1 << 20);
    server = std::make_unique<ScriptedServer>(theirs);
    // Handshake and OpenTcp wait for the server's answers, so Accept has to run beside them. Its
    // status is read only after Wait, when the task can no longer write it.
    TaskGroup serving;
    Status accepted;
    (void)serving.Spawn([&] { accepted = server->Accept(); }, Placement::kNextLoop);
    connection = Must(Connection::Handshake({}, ours, {.user = "u", .password = "p"}));
    stream = Must(connection->OpenTcp({}, "example.com", 80));
    serving.Wait();
    if (!accepted) throw std::runtime_error(accepted.error().text());
  }
  ~OpenChannel() { connection->Close(); }

  std::unique_ptr<ScriptedServer> server;
  ConnectionPtr connection;
  StreamPtr stream;
};

// A channel that the server closes after its EOF has ended in order; one closed with no EOF before
// it was cut, and what came may be short of the whole.
TEST(SshChannel, ReadsACloseWithoutEofAsAReset) {
  for (const bool eof : {true, false}) {
    SCOPED_TRACE(eof ? "EOF, CLOSE" : "CLOSE alone");
    OpenChannel channel;
    ByteWriter data;
    data.Prefixed(4, AsBytes("hi"));
    ASSERT_OK(channel.server->SendChannel(kChannelData, data.view()));
    if (eof) {
      ASSERT_OK(channel.server->SendChannel(kChannelEof));
    }
    ASSERT_OK(channel.server->SendChannel(kChannelClose));
    // Data that came before the CLOSE is still delivered in both cases; only the ending after it
    // differs.
    EXPECT_EQ(Must(test::ReadText(*channel.stream, 2)), "hi");
    EXPECT_OK(test::CheckReadEnd(*channel.stream, eof ? Ending::kClose : Ending::kAbort));
  }
}

// A channel closed in order says its EOF before its CLOSE, as the servers do where the far end of
// the connection ended; one aborted says CLOSE alone.
TEST(SshChannel, SaysEofBeforeCloseUnlessAborted) {
  for (const Ending how : {Ending::kClose, Ending::kCloseWrite, Ending::kAbort}) {
    SCOPED_TRACE(int(how));
    OpenChannel channel;
    // Close after CloseWrite must not send a second EOF, so this case expects the same two
    // messages as a plain Close.
    if (how == Ending::kCloseWrite) {
      ASSERT_OK(channel.stream->CloseWrite());
      channel.stream->Close();
    } else {
      how == Ending::kAbort ? channel.stream->Abort() : channel.stream->Close();
    }
    const std::vector<uint8_t> expected = how == Ending::kAbort
                                              ? std::vector<uint8_t>{kChannelClose}
                                              : std::vector<uint8_t>{kChannelEof, kChannelClose};
    EXPECT_EQ(Must(channel.server->ReadUntilClose()), expected);
  }
}

}  // namespace
}  // namespace kestrune::ssh
