// What a TLS 1.2 server sends our client past its hello: the input after its first byte is the
// server's handshake messages without their records, whose ServerKeyExchange the part signs with
// the key of the server's certificate, as no fuzzer could, so that the client goes on to answer
// the key exchange, to a request for its certificate, to a ticket and to the Finished. The first
// byte picks the server's key (P-256 or RSA), whether its own key share takes the place of the
// input's and its Finished is then the right one, whether the client has a certificate to give,
// whether the input's own Certificate stays in place of the server's, and whether the client's
// hello is a browser's. The client completes no
// handshake whose Finished the server's keys did not make.
#include "core/wire/tls/fingerprint.h"
#include "core/wire/tls/handshake.h"
#include "core/wire/tls/key_share.h"
#include "core/wire/tls/messages.h"
#include "core/wire/tls/signature.h"
#include "tests/support/tls/test_authority.h"

namespace kestrune::tls {
namespace {

enum Choice : uint8_t {
  kRsa = 1,
  kOwnShare = 2,  // the server's key share replaces the input's, and so its Finished
  kClientCertificate = 4,
  kInputCertificate = 8,  // the input's Certificate is passed on as it is
  kBrowserHello = 16,     // which offers tickets, stapling and the rest of a browser's extensions
};

const test::TestAuthority& Authority() {
  static const auto* const authority = new test::TestAuthority();
  return *authority;
}

// Issued once each: a key costs more than a run.
const KeyPair& ServerKeys(bool rsa) {
  static const auto* const p256 = new KeyPair(Authority().Issue({"localhost"}).pair);
  static const auto* const rsa2048 =
      new KeyPair(Authority().Issue({"localhost"}, KeyType::kRsa2048).pair);
  return rsa ? *rsa2048 : *p256;
}

// The server's end: it hands over the input's messages, changed as the choice says, and keeps
// the transcript that both ends see.
class Server final : public HandshakeChannel {
 public:
  Server(uint8_t choice, ByteView input) : choice_(choice), input_(input) {}

  // Whether the Finished that the client read was one that the server's keys made.
  bool finished_made() const { return finished_made_; }

  Result<Bytes> ReadMessage() override {
    Bytes message = ToBytes(TRY(input_.Take(MessageSize(input_.rest()).value_or(SIZE_MAX))));
    if (IsMessage(message, MessageType::kServerHello)) {
      TakeHello(message);
    } else if (IsMessage(message, MessageType::kCertificate) && !(choice_ & kInputCertificate)) {
      message = MakeCertificate(kVersionTls12, ServerKeys(choice_ & kRsa).chain);
    } else if (IsMessage(message, MessageType::kServerKeyExchange)) {
      message = Signed(message);
    } else if (IsMessage(message, MessageType::kFinished) && keys_) {
      message = MakeMessage(MessageType::kFinished, keys_->Finished(Side::kServer, transcript_));
      finished_made_ = true;
    }
    transcript_.Add(message);
    return message;
  }

  void WriteMessage(ByteView message) override {
    transcript_.Add(message);
    if (IsMessage(message, MessageType::kClientHello)) {
      client_hello_ = ClientHello::Parse(message).value();
    } else if (IsMessage(message, MessageType::kClientKeyExchange) && share_ && suite_) {
      ByteReader body(BodyOf(message, MessageType::kClientKeyExchange).value());
      const Result<crypto::Secret> shared = share_->Agree(body.Prefixed(1).value_or(ByteView()));
      if (!shared) return;
      keys_.emplace(*suite_, client_hello_.random, server_random_);
      keys_->DeriveMaster(*shared, transcript_, extended_master_);
    }
  }

  Status SetReadKeys(Epoch, const TrafficSecret&) override { return {}; }
  void SetWriteKeys(Epoch, const TrafficSecret&) override {}

 private:
  void TakeHello(ByteView message) {
    const Result<ServerHello> hello = ServerHello::Parse(message);
    if (!hello) return;
    server_random_ = hello->random;
    suite_ = FindCipherSuite(kVersionTls12, hello->suite);
    extended_master_ = hello->extensions.Has(extension::kExtendedMasterSecret);
  }

  // The input's ServerKeyExchange, with the server's share in place of its key if so chosen, and
  // signed over both randoms; as it stands where it does not parse.
  Bytes Signed(const Bytes& message) {
    ByteReader body(BodyOf(message, MessageType::kServerKeyExchange).value_or(ByteView()));
    const Result<uint8_t> curve_type = body.U8();
    const Result<uint16_t> group = body.U16();
    const Result<ByteView> key = body.Prefixed(1);
    if (!curve_type || !group || !key) return message;
    ByteWriter params;
    params.U8(*curve_type).U16(*group);
    if (choice_ & kOwnShare) {
      if (Result<KeyShare> made = KeyShare::Generate(*group)) share_ = std::move(*made);
    }
    params.Prefixed(1, share_ ? ByteView(share_->public_key()) : *key);
    const Bytes content =
        ByteWriter().Put(client_hello_.random).Put(server_random_).Put(params.view()).Take();
    const Result<Signature> signature = Sign(kVersionTls12, ServerKeys(choice_ & kRsa).key,
                                             client_hello_.SignatureSchemes(), content);
    if (!signature) return message;
    params.U16(signature->scheme).Prefixed(2, signature->value);
    return MakeMessage(MessageType::kServerKeyExchange, params.view());
  }

  const uint8_t choice_;
  ByteReader input_;
  Transcript transcript_;
  ClientHello client_hello_;
  Random server_random_{};
  const CipherSuite* suite_ = nullptr;
  bool extended_master_ = false;
  std::optional<KeyShare> share_;
  std::optional<KeySchedule12> keys_;
  bool finished_made_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t choice = data[0];
  ClientConfig client{.max_version = kVersionTls12, .insecure_skip_verify = true};
  if (choice & kBrowserHello) client.fingerprint = FindFingerprint("chrome");
  if (choice & kClientCertificate) {
    client.certificate = [] { return Result<KeyPair>(ServerKeys(false)); };
  }
  Server server(choice, ByteView(data, size).subspan(1));
  if (RunClientHandshake(server, client) && !server.finished_made()) std::abort();
  return 0;
}

}  // namespace kestrune::tls
