/*
 * Carries a TLS 1.2 handshake from the server's answer to the finished session. The server's
 * messages are taken in protocol order, each step leaving what later ones need in the members: the
 * hello, the suite, the requested signature schemes. Our own flight follows, and the Finished
 * messages close it. The transcript runs through everything, and keys, signatures and Finished
 * values depend on how far it has come, so the steps can't be reordered.
 */
#include "core/wire/tls/client_offer.h"
#include "core/wire/tls/exchange.h"
#include "core/wire/tls/policy.h"
#include "core/wire/tls/signature.h"

namespace kestrune::tls {
namespace {

// The key and signed part are views into the message body, so the message must outlive this.
struct ServerKeyExchange {
  static Result<ServerKeyExchange> Read(ByteReader& reader) {
    constexpr uint8_t kNamedCurve = 3;
    const ByteView start = reader.rest();
    const uint8_t curve_type = TRY(reader.U8());
    if (curve_type != kNamedCurve) return Refuse(Alert::kIllegalParameter, "curve has no name");
    ServerKeyExchange parsed;
    parsed.group = TRY(reader.U16());
    parsed.key = TRY(reader.Prefixed(1));
    // Everything read so far, taken before the signature is touched: for a 32-byte X25519 key that
    // is 1 + 2 + 1 + 32 = 36 bytes.
    parsed.signed_part = start.first(start.size() - reader.remaining());
    parsed.signature = TRY(ReadSignature(reader));
    return parsed;
  }

  uint16_t group = 0;
  ByteView key;
  ByteView signed_part;
  Signature signature;
};

// Good for one Run, which moves the connection state out. The channel and the offer are held by
// reference.
class Client12 {
 public:
  Client12(HandshakeChannel& channel, const ClientOffer& offer)
      : channel_(channel), offer_(offer), config_(offer.config()), exchange_(channel) {}

  Result<Session> Run(ByteView answer) {
    TRY(AcceptHello(answer));
    const Certificate leaf = TRY(TakeCertificate());
    TRY(SkipStatus());
    const crypto::Encapsulation agreed = TRY(TakeKeyExchange(leaf));
    TRY(TakeCertificateRequest());
    const Bytes done = TRY(exchange_.Take());
    const ByteView nothing = TRY(BodyOf(done, MessageType::kServerHelloDone));
    if (!nothing.empty()) return Refuse(Alert::kDecodeError, "malformed ServerHelloDone");

    std::optional<KeyPair> ours;
    // The certificate is asked for only when the server wants one.
    if (requested_schemes_ && config_.certificate) ours = TRY(config_.certificate());
    if (requested_schemes_)
      exchange_.Send(MakeCertificate(kVersionTls12, ours ? ours->chain : Chain()));
    // The "ciphertext" is our public key, which the server needs to reach the same secret.
    exchange_.Send(MakeMessage(MessageType::kClientKeyExchange,
                               ByteWriter().Prefixed(1, agreed.ciphertext).view()));
    KeySchedule12 keys(*suite_, offer_.hello().random, hello_.random);
    // The extended master secret is bound to the transcript up to and including ClientKeyExchange,
    // so this comes after that message and before CertificateVerify.
    keys.DeriveMaster(agreed.secret, transcript(),
                      hello_.extensions.Has(extension::kExtendedMasterSecret));
    if (ours) {
      // TLS 1.2 signs the handshake messages themselves, hence messages() and not a digest.
      const Signature signature =
          TRY(Sign(kVersionTls12, ours->key, *requested_schemes_, transcript().messages()));
      exchange_.Send(MakeCertificateVerify(signature));
    }
    TRY(ExchangeFinished(keys));
    return Session{Side::kClient, std::move(state_), keys.MakeExporter()};
  }

 private:
  Transcript& transcript() { return exchange_.transcript(); }

  Status AcceptHello(ByteView message) {
    using namespace extension;
    // The hellos are added by hand, in the order they were sent, as neither goes through exchange_
    // here.
    transcript().Add(offer_.message());
    transcript().Add(message);
    hello_ = TRY(ServerHello::Parse(message));
    suite_ = TRY(offer_.SelectedSuite(hello_));
    const Extensions& answer = hello_.extensions;
    TRY(offer_.CheckExtensions(
        answer, {kServerName, kStatusRequest, kGroups, kPointFormats, kAlpn, kCertificateTimestamps,
                 kExtendedMasterSecret, kRecordSizeLimit, kSessionTicket, kRenegotiationInfo}));
    const Bytes* renegotiation = answer.Find(kRenegotiationInfo);
    // A first handshake has no earlier Finished values to repeat, so the extension may hold only
    // an empty list: a single zero length byte. A server may also leave it out.
    if (renegotiation != nullptr && *renegotiation != Bytes{0}) {
      return Refuse(Alert::kHandshakeFailure, "server takes a first handshake for a renegotiation");
    }
    channel_.LimitRecordSize(TRY(offer_.RecordLimit(answer, kVersionTls12)));
    state_ = {
        .version = kVersionTls12, .cipher_suite = suite_->id, .server_name = config_.server_name};
    state_.alpn = TRY(offer_.SelectedAlpn(answer));
    return {};
  }

  Result<Certificate> TakeCertificate() {
    const Bytes message = TRY(exchange_.Take());
    const Chain chain = TRY(ParseCertificate(kVersionTls12, message)).chain;
    TRY(CheckServerChain(config_, chain));
    // The suite fixes the kind of key: 0xc02f needs an RSA leaf, and 0xc02b one that is not.
    if (HasRsaKey(chain.front()) != suite_->rsa) {
      return Refuse(Alert::kUnsupportedCertificate, "server's key does not suit the cipher suite");
    }
    return chain.front();
  }

  Status SkipStatus() {
    if (!hello_.extensions.Has(extension::kStatusRequest)) return {};
    // A server that agreed to send a status may still leave it out, so the next message is looked
    // at first. The content is not used.
    if (TRY(exchange_.NextIs(MessageType::kCertificateStatus))) TRY(exchange_.Take());
    return {};
  }

  Result<crypto::Encapsulation> TakeKeyExchange(const Certificate& leaf) {
    const Bytes message = TRY(exchange_.Take());
    const ByteView body = TRY(BodyOf(message, MessageType::kServerKeyExchange));
    const ServerKeyExchange parsed =
        TRY(Decode(body, "ServerKeyExchange", ServerKeyExchange::Read));
    const ClientHello& offered = offer_.hello();
    // The hybrid group is for TLS 1.3 only, so it is refused here even when the hello offered it.
    if (parsed.group == group::kX25519MlKem768 || !Lists(offered.Groups(), parsed.group)) {
      return Refuse(Alert::kIllegalParameter, "server selected a group that was not offered");
    }
    ByteWriter content;
    // Both randoms tie the signature to this handshake, so a key signed for another can't be
    // reused. With X25519 the signed content is 32 + 32 + 36 = 100 bytes.
    content.Put(offered.random).Put(hello_.random).Put(parsed.signed_part);
    TRY(VerifySignature(kVersionTls12, leaf, offered.SignatureSchemes(), content.view(),
                        parsed.signature));
    state_.group = parsed.group;
    if (config_.answer_key_exchange) {
      // The hook supplies our half of the exchange in place of AnswerKeyShare, and only after the
      // server's signature has been checked.
      KeyAgreement ours = TRY(config_.answer_key_exchange(parsed.group, parsed.key));
      return crypto::Encapsulation{std::move(ours.public_key), std::move(ours.secret)};
    }
    return AnswerKeyShare(parsed.group, parsed.key);
  }

  Status TakeCertificateRequest() {
    if (!TRY(exchange_.NextIs(MessageType::kCertificateRequest))) return {};
    const Bytes message = TRY(exchange_.Take());
    requested_schemes_ = TRY(ParseCertificateRequest(kVersionTls12, message));
    return {};
  }

  Status ExchangeFinished(const KeySchedule12& keys) {
    const TrafficSecrets secrets = keys.Application();
    // The order matters: this notice still goes out under the old state, and Finished is the first
    // message under the new keys.
    channel_.WriteChangeCipherSpec();
    channel_.SetWriteKeys(Epoch::kApplication, secrets.client);
    exchange_.Send(MakeMessage(MessageType::kFinished, keys.Finished(Side::kClient, transcript())));

    if (hello_.extensions.Has(extension::kSessionTicket)) {
      // The ticket comes before the server's ChangeCipherSpec and counts in its Finished, so it
      // must be taken even though it is not kept.
      const Bytes ticket = TRY(exchange_.Take());
      TRY(BodyOf(ticket, MessageType::kNewSessionTicket));
    }
    TRY(channel_.ReadChangeCipherSpec());
    TRY(channel_.SetReadKeys(Epoch::kApplication, secrets.server));
    // The expected value is computed before the message is read, so it covers our Finished but not
    // the server's own.
    return exchange_.TakeFinished(keys.Finished(Side::kServer, transcript()));
  }

  HandshakeChannel& channel_;
  const ClientOffer& offer_;
  const ClientConfig& config_;
  Exchange exchange_;
  ConnectionState state_;
  ServerHello hello_;
  const CipherSuite* suite_ = nullptr;
  // Unset means that the server asked for no certificate; set, even without a certificate of ours,
  // means that it must get an answer.
  std::optional<CodeList> requested_schemes_;
};

}  // namespace

Result<Session> ContinueClient12(HandshakeChannel& channel, const ClientOffer& offer,
                                 Bytes answer) {
  return Client12(channel, offer).Run(answer);
}

}  // namespace kestrune::tls
