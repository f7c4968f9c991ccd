#include <zlib.h>
#include <zstd.h>

#include "core/runtime/pipe.h"
#include "core/runtime/task_group.h"
#include "core/wire/tls/client.h"
#include "core/wire/tls/exchange.h"
#include "core/wire/tls/fingerprint.h"
#include "core/wire/tls/key_share.h"
#include "core/wire/tls/record_channel.h"
#include "core/wire/tls/server.h"
#include "core/wire/tls/signature.h"
#include "tests/support/result_matchers.h"
#include "tests/support/streams.h"
#include "tests/support/tls/test_authority.h"
#include "tests/support/wait_for.h"

namespace kestrune::tls {
namespace {

using test::ErrorText;
using test::Must;
using testing::HasSubstr;
using enum MessageType;

class HostilePeerTest : public testing::Test {
 protected:
  HostilePeerTest() { client_.fingerprint = FindFingerprint("chrome"); }

  // Gives what `victim` makes of `peer`, each at its end of a pipe.
  template <typename Victim, typename Peer>
  std::string Meet(Victim victim, Peer peer) {
    const auto [near, far] = Pipe(1 << 20);
    near->SetDeadline(After(test::kPatience));
    TaskGroup tasks;
    tasks.Spawn([&, far = far] { (void)peer(far); });
    const std::string outcome = ErrorText(victim(near));
    near->Close();
    tasks.Wait();
    return outcome;
  }

  const test::TestAuthority authority_;
  const KeyPair pair_ = authority_.Issue().pair;
  ClientConfig client_ = authority_.ClientConfig();
  ServerConfig server_ = authority_.ServerConfig();
};

// A TLS 1.3 server that does as it is told, and whose Finished is right for what it sent.
struct Script {
  const char* outcome;
  // e: EncryptedExtensions, c: Certificate, v: CertificateVerify, f: Finished. In upper case, one
  // that is wrong. d: application data. r: a record that is padded beyond the limit.
  std::string_view flight = "ecvf";
  std::function<void(ServerHello&)> edit_hello = [](ServerHello&) {};
  Extensions extensions = {};
  std::function<Bytes(Bytes)> wrap_certificate = [](Bytes message) { return message; };
  std::string_view fingerprint = "chrome";
};

// Gives the client's next message.
Result<Bytes> Perform(const Script& script, const KeyPair& pair, RecordChannel& channel) {
  const CipherSuite& suite = kCipherSuites[0];
  Exchange exchange(channel);
  const ClientHello offer = Must(ClientHello::Parse(TRY(exchange.Take())));
  const auto answer = Must(AnswerKeyShare(group::kX25519, offer.Share(group::kX25519)));
  ServerHello hello{.session_id = offer.session_id, .suite = suite.id};
  hello.extensions.Set(extension::kVersions, EncodeCode(kVersionTls13));
  hello.extensions.Set(extension::kKeyShare,
                       EncodeServerShare({group::kX25519, answer.ciphertext}));
  script.edit_hello(hello);
  channel.SetVersion(kVersionTls13);
  exchange.Send(hello.Marshal());
  if (hello.IsRetryRequest()) {
    const ClientHello second = Must(ClientHello::Parse(TRY(exchange.Take())));
    EXPECT_EQ(*second.extensions.Find(extension::kCookie),
              *hello.extensions.Find(extension::kCookie));
    exchange.Send(hello.Marshal());
  }

  const KeySchedule13 keys(suite, answer.secret, exchange.transcript());
  Must(channel.SetReadKeys(Epoch::kHandshake, keys.handshake().client));
  channel.SetWriteKeys(Epoch::kHandshake, keys.handshake().server);
  for (const char step : script.flight) {
    if (step == 'e') exchange.Send(MakeEncryptedExtensions(script.extensions));
    if (step == 'c')
      exchange.Send(script.wrap_certificate(MakeCertificate(kVersionTls13, pair.chain)));
    if (step == 'C') exchange.Send(MakeCertificate(kVersionTls13, {}));
    if (step == 'v' || step == 'V') {
      Must(exchange.SendProof(step == 'v' ? Side::kServer : Side::kClient, suite, pair.key,
                              SupportedSignatureSchemes()));
    }
    if (step == 'f' || step == 'F') {
      const Side side = step == 'f' ? Side::kServer : Side::kClient;
      exchange.Send(MakeMessage(kFinished, keys.Finished(side, exchange.transcript())));
    }
    if (step == 'd') channel.WriteRecord(ContentType::kApplicationData, AsBytes("early"));
    if (step == 'r') channel.WriteRecord(ContentType::kHandshake, Bytes(1), kMaxPlaintext);
  }
  return channel.ReadMessage();
}

// A brotli stream that stores its bytes as they are, in one block.
Bytes StoredBrotli(ByteView body) {
  const auto length = static_cast<uint32_t>(body.size() - 1);
  // A 64 KiB window, a block of four nibbles of length, stored; then an empty last block.
  Bytes stream = {static_cast<uint8_t>(length << 4), static_cast<uint8_t>(length >> 4),
                  static_cast<uint8_t>(length >> 12 | 0x10)};
  Append(stream, body);
  stream.push_back(0x03);
  return stream;
}

auto Compressed(uint16_t algorithm, int size_error = 0) {
  return [=](const Bytes& message) {
    const ByteView body = ByteView(message).subspan(kMessageHeaderSize);
    Bytes packed(2 * body.size());
    size_t size = packed.size();
    if (algorithm == compression::kZlib) {
      uLongf written = size;
      compress(packed.data(), &written, body.data(), body.size());
      size = written;
    } else if (algorithm == compression::kBrotli) {
      packed = StoredBrotli(body);
      size = packed.size();
    } else {
      size = ZSTD_compress(packed.data(), size, body.data(), body.size(), 1);
    }
    packed.resize(size);
    ByteWriter content;
    content.U16(algorithm).U24(body.size() + size_error).Prefixed(3, packed);
    return MakeMessage(kCompressedCertificate, content.view());
  };
}

auto WithExtension(uint16_t type, Bytes body) {
  return [=](ServerHello& hello) { hello.extensions.Set(type, body); };
}

auto RetryWith(uint16_t group) {
  return [=](ServerHello& hello) {
    hello.random = ServerHello::kRetryRandom;
    hello.extensions.Set(extension::kKeyShare, EncodeCode(group));
    hello.extensions.Set(extension::kCookie, {0, 2, 'h', 'i'});
  };
}

TEST_F(HostilePeerTest, ClientAcceptsOnlyWhatItOfferedInTheRightOrder) {
  using namespace extension;
  const Script scripts[] = {
      {"<ok>"},
      {"type 20 when waiting for type 15", "ecf"},
      {"type 20 when waiting for type 11", "ef"},
      {"type 11 when waiting for type 8", "cvf"},
      {"type 8 when waiting for type 11", "eecvf"},
      {"type 11 when waiting for type 15", "eccvf"},
      {"type 15 when waiting for type 11", "evcf"},
      {"no peer certificates", "eCvf"},
      {"invalid signature by", "ecVf"},
      {"Finished message is incorrect", "ecvF"},
      {"unexpected record", "ecvdf"},
      {"oversized record", "er"},
      {.outcome = "suite that was not offered", .edit_hello = [](auto& h) { h.suite = 0x1304; }},
      {.outcome = "unsupported cipher suite", .edit_hello = [](auto& h) { h.suite = 0xc02b; }},
      {.outcome = "did not echo", .edit_hello = [](auto& h) { h.session_id[0] ^= 1; }},
      {.outcome = "unsupported protocol version 305",
       .edit_hello = WithExtension(kVersions, {3, 5})},
      {.outcome = "unexpected extension 0x0029", .edit_hello = WithExtension(0x29, {0, 0})},
      {.outcome = "unexpected extension 0x0010",
       .edit_hello = WithExtension(kAlpn, EncodeAlpn({"h2"}))},
      {.outcome = "group that has no share",
       .edit_hello = WithExtension(kKeyShare, EncodeServerShare({group::kP256, Bytes(65, 4)}))},
      {.outcome = "invalid key share",
       .edit_hello = WithExtension(kKeyShare, EncodeServerShare({group::kP256, Bytes(65, 4)})),
       .fingerprint = "firefox"},
      {.outcome = "invalid key share",
       .edit_hello = WithExtension(kKeyShare, EncodeServerShare({group::kX25519, Bytes(32)}))},
      {.outcome = "group that it may not", .edit_hello = RetryWith(group::kX25519)},
      {.outcome = "group that it may not", .edit_hello = RetryWith(group::kP521)},
      {.outcome = "two HelloRetryRequests", .edit_hello = RetryWith(group::kP256)},
      {.outcome = "unadvertised ALPN", .extensions = {{{kAlpn, EncodeAlpn({"h3"})}}}},
      {.outcome = "unexpected extension 0x001c", .extensions = {{{kRecordSizeLimit, {1, 0}}}}},
      {.outcome = "settings without ALPN", .extensions = {{{kAlps, {}}}}},
      {.outcome = "<ok>", .wrap_certificate = Compressed(compression::kBrotli)},
      {.outcome = "<ok>",
       .wrap_certificate = Compressed(compression::kZlib),
       .fingerprint = "safari"},
      {.outcome = "<ok>",
       .wrap_certificate = Compressed(compression::kZstd),
       .fingerprint = "firefox"},
      {.outcome = "failed to decompress", .wrap_certificate = Compressed(compression::kZlib)},
      {.outcome = "failed to decompress", .wrap_certificate = Compressed(compression::kBrotli, 1)},
      {.outcome = "failed to decompress", .wrap_certificate = Compressed(compression::kBrotli, -1)},
      {.outcome = "type 25 when waiting for type 11",
       .wrap_certificate = Compressed(compression::kZlib),
       .fingerprint = "ios"},
  };
  for (const Script& script : scripts) {
    client_.fingerprint = FindFingerprint(script.fingerprint);
    const auto server = [&](const StreamPtr& end) {
      RecordChannel channel(NewBufferedConn(end));
      return Perform(script, pair_, channel);
    };
    EXPECT_THAT(Meet([&](const StreamPtr& end) { return Client({}, end, client_); }, server),
                HasSubstr(script.outcome));
  }
}

TEST_F(HostilePeerTest, ClientAnswersApplicationSettingsAndRefusesAnUnofferedSignature) {
  const Script script{
      .extensions = {{{extension::kAlpn, EncodeAlpn({"h2"})}, {extension::kAlps, {1}}}}};
  KeyPair pair = pair_;
  Bytes reply;
  const auto client = [&](const StreamPtr& end) { return Client({}, end, client_); };
  const auto server = [&](const StreamPtr& end) {
    RecordChannel channel(NewBufferedConn(end));
    reply = Perform(script, pair, channel).value_or(Bytes());
  };
  EXPECT_EQ(Meet(client, server), "<ok>");
  EXPECT_EQ(reply, (Bytes{8, 0, 0, 6, 0, 4, 0x44, 0xcd, 0, 0}));

  pair = authority_.Issue({"localhost"}, KeyType::kEd25519).pair;
  EXPECT_THAT(Meet(client, server), HasSubstr("invalid signature algorithm"));
}

// Somebody in the middle, who puts other messages in the place of one.
struct Tampering {
  const char* outcome;
  MessageType type;
  std::function<std::vector<Bytes>(Bytes)> replace;
};

class TamperedChannel : public RecordChannel {
 public:
  TamperedChannel(const StreamPtr& end, const Tampering& tampering)
      : RecordChannel(NewBufferedConn(end)), tampering_(tampering) {}

  Result<Bytes> ReadMessage() override {
    while (queue_.empty()) {
      const Bytes message = TRY(RecordChannel::ReadMessage());
      queue_ = IsMessage(message, tampering_.type) ? tampering_.replace(message)
                                                   : std::vector<Bytes>{message};
    }
    const Bytes next = queue_.front();
    queue_.erase(queue_.begin());
    return next;
  }

 private:
  const Tampering& tampering_;
  std::vector<Bytes> queue_;
};

std::vector<Bytes> Drop(Bytes) { return {}; }
std::vector<Bytes> Repeat(Bytes message) { return {message, message}; }
std::vector<Bytes> Damage(Bytes message) {
  message.back() ^= 1;
  return {message};
}
template <typename Hello>
auto Edit(std::function<void(Hello&)> edit) {
  return [=](Bytes message) {
    Hello hello = Must(Hello::Parse(message));
    edit(hello);
    return std::vector<Bytes>{hello.Marshal()};
  };
}

TEST_F(HostilePeerTest, Tls12ClientNoticesTampering) {
  const Tampering cases[] = {
      {"type 12 when waiting for type 11", kCertificate, Drop},
      {"type 11 when waiting for type 12", kCertificate, Repeat},
      {"type 14 when waiting for type 12", kServerKeyExchange, Drop},
      {"invalid signature by", kServerKeyExchange, Damage},
      {"Finished message is incorrect", kFinished, Damage},
      {"downgrade attempt", kServerHello, Edit<ServerHello>([](auto& hello) {
         CopyBytes(MutableBytes(hello.random).last(8), AsBytes("DOWNGRD\x01"));
       })},
      {"unsupported protocol version 302", kServerHello,
       Edit<ServerHello>([](auto& hello) { hello.legacy_version = 0x0302; })},
      {"unsupported cipher suite 0x002f", kServerHello,
       Edit<ServerHello>([](auto& hello) { hello.suite = 0x002f; })},
      {"does not suit the cipher suite", kServerHello,
       Edit<ServerHello>([](auto& hello) { hello.suite = 0xc02f; })},
  };
  server_.max_version = kVersionTls12;
  for (const Tampering& tampering : cases) {
    const auto client = [&](const StreamPtr& end) {
      TamperedChannel channel(end, tampering);
      return RunClientHandshake(channel, client_);
    };
    EXPECT_THAT(Meet(client, [&](const StreamPtr& end) { return Server({}, end, server_); }),
                HasSubstr(tampering.outcome));
  }
}

TEST_F(HostilePeerTest, ServerNoticesTampering) {
  const Tampering cases[] = {
      {"type 15 when waiting for type 11", kCertificate, Drop},
      {"type 20 when waiting for type 15", kCertificateVerify, Drop},
      {"type 15 when waiting for type 20", kCertificateVerify, Repeat},
      {"invalid signature by", kCertificateVerify, Damage},
      {"Finished message is incorrect", kFinished, Damage},
      {"no cipher suite in common", kClientHello,
       Edit<ClientHello>([](auto& hello) { hello.suites = {0xc02b}; })},
      {"repeated extension", kClientHello, Edit<ClientHello>([](auto& hello) {
         hello.extensions.list.push_back(hello.extensions.list[0]);
       })},
      {"invalid key share", kClientHello, Edit<ClientHello>([](auto& hello) {
         hello.extensions.Set(extension::kKeyShare,
                              EncodeClientShares({{group::kX25519MlKem768, Bytes(1216, 0xff)}}));
       })},
  };
  server_.client_auth = ClientAuthType::kRequireAny;
  client_.certificate = test::Fixed(pair_);
  for (const Tampering& tampering : cases) {
    const auto server = [&](const StreamPtr& end) {
      TamperedChannel channel(end, tampering);
      return RunServerHandshake(channel, server_);
    };
    EXPECT_THAT(Meet(server, [&](const StreamPtr& end) { return Client({}, end, client_); }),
                HasSubstr(tampering.outcome));
  }
}

TEST_F(HostilePeerTest, PlainMessagesCannotRideBehindTheServerHello) {
  const auto server = [&](const StreamPtr& end) {
    struct Smuggler : RecordChannel {
      using RecordChannel::RecordChannel;
      void WriteMessage(ByteView message) override {
        RecordChannel::WriteMessage(
            ByteWriter().Put(message).Put(MakeEncryptedExtensions({})).view());
      }
    } channel(NewBufferedConn(end));
    return RunServerHandshake(channel, server_);
  };
  EXPECT_THAT(Meet([&](const StreamPtr& end) { return Client({}, end, client_); }, server),
              HasSubstr("crosses a change of keys"));
}

}  // namespace
}  // namespace kestrune::tls
