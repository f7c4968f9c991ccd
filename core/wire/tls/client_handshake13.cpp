/*
 * Carries a TLS 1.3 handshake from the server's first answer to the finished session. The hellos
 * are settled first, with at most one retry, and give the secret from which the key schedule
 * starts. The server's encrypted flight is then checked, by certificate or by the ticket's key,
 * and ours goes out last. Each secret is drawn from the transcript at a fixed point, so moving a
 * step across a message changes the keys and breaks the handshake.
 */
#include "core/wire/tls/client_offer.h"
#include "core/wire/tls/exchange.h"
#include "core/wire/tls/policy.h"
#include "core/wire/tls/pre_shared_key.h"

namespace kestrune::tls {
namespace {

// Good for one Run. The offer is not const because a retry rewrites it.
class Client13 {
 public:
  Client13(HandshakeChannel& channel, ClientOffer& offer)
      : channel_(channel), offer_(offer), config_(offer.config()), exchange_(channel) {}

  Result<Session> Run(Bytes answer) {
    const crypto::Secret shared = TRY(SettleHellos(std::move(answer)));
    // An empty key stands for a full handshake. The ticket is read only when resumed, which
    // requires that a PSK was offered.
    const ByteView psk = state_.resumed ? ByteView(config_.ticket->psk) : ByteView();
    const KeySchedule13 keys(*suite_, shared, transcript(), psk);
    TRY(channel_.SetReadKeys(Epoch::kHandshake, keys.handshake().server));
    channel_.SetWriteKeys(Epoch::kHandshake, keys.handshake().client);

    TRY(TakeEncryptedExtensions());
    // A resumption proves the server by the ticket's key.
    if (!state_.resumed) {
      TRY(TakeCertificateRequest());
      TRY(AuthenticateServer());
    }
    // The expected value is computed before the message is read, so it covers the transcript up to
    // but not including the server's Finished.
    TRY(exchange_.TakeFinished(keys.Finished(Side::kServer, transcript())));
    // These secrets and the exporter cover the transcript through the server's Finished, so they
    // are drawn before any message of ours is added.
    const TrafficSecrets application = keys.Application(transcript());
    Exporter exporter = keys.MakeExporter(transcript());
    // Reading moves on at once, as the server may send data right after its Finished. Writing
    // stays on the handshake keys until ours is sent.
    TRY(channel_.SetReadKeys(Epoch::kApplication, application.server));

    // Sent only for middleboxes that expect it, and once: after a retry it has already gone out
    // ahead of the second hello.
    if (!retried_) channel_.WriteChangeCipherSpec();
    if (!settings_.list.empty()) exchange_.Send(MakeEncryptedExtensions(settings_));
    TRY(AuthenticateClient());
    exchange_.Send(MakeMessage(MessageType::kFinished, keys.Finished(Side::kClient, transcript())));
    channel_.SetWriteKeys(Epoch::kApplication, application.client);
    // The resumption secret also covers our Finished, so it can only be drawn here.
    return Session{Side::kClient, std::move(state_), std::move(exporter),
                   keys.ResumptionMaster(transcript())};
  }

 private:
  Transcript& transcript() { return exchange_.transcript(); }

  // Gives the shared secret.
  Result<crypto::Secret> SettleHellos(Bytes answer) {
    // The transcript takes the encoding of hello(), while message() is what a retry puts on the
    // wire. The two can differ under ECH, where TLS hashes the inner hello.
    transcript().Add(offer_.hello().Marshal());
    ServerHello hello = TRY(AcceptHello(answer));
    if (hello.IsRetryRequest()) {
      retried_ = true;
      TRY(offer_.Retry(hello, *suite_, transcript().messages()));
      channel_.WriteChangeCipherSpec();
      channel_.WriteMessage(offer_.message());
      transcript().Add(offer_.hello().Marshal());
      answer = TRY(channel_.ReadMessage());
      hello = TRY(AcceptHello(answer));
      // Within this class only the answer to a retried hello is reported.
      if (config_.observe_server_hello) config_.observe_server_hello(answer);
    }
    const Bytes* body = hello.extensions.Find(extension::kKeyShare);
    // Resuming by the ticket's key alone, without a fresh key exchange, is not accepted.
    if (body == nullptr) return Refuse(Alert::kMissingExtension, "server did not send a key share");
    const KeyShareEntry share = TRY(DecodeServerShare(*body));
    // Replaces the whole state, so `resumed` must be set after it. AcceptHello has refused a
    // server that rejected ECH, so using it here means that it was accepted.
    state_ = {.version = kVersionTls13,
              .cipher_suite = suite_->id,
              .group = share.group,
              .server_name = config_.server_name,
              .ech_accepted = offer_.uses_ech()};
    if (const Bytes* chosen = hello.extensions.Find(extension::kPreSharedKey)) {
      // It was offered, or the extension check would have refused it.
      if (TRY(DecodeSelectedIdentity(*chosen)) != 0) {
        // Index 0 is the only valid choice.
        return Refuse(Alert::kIllegalParameter, "server selected a PSK that was not offered");
      }
      // The suite may change but not its hash: a ticket from 0x1301 can resume under 0x1303, both
      // with SHA-256, but not under 0x1302 with SHA-384.
      if (offer_.psk_suite() == nullptr || offer_.psk_suite()->hash != suite_->hash) {
        return Refuse(Alert::kIllegalParameter, "server resumed under another hash");
      }
      state_.resumed = true;
    }
    return offer_.Agree(share);
  }

  // A ServerHello, or the one request to retry that may come before it.
  Result<ServerHello> AcceptHello(ByteView message) {
    ServerHello hello = TRY(ServerHello::Parse(message));
    const CipherSuite* suite = TRY(offer_.SelectedSuite(hello));
    if (retried_ && hello.IsRetryRequest()) {
      return Refuse(Alert::kUnexpectedMessage, "server sent two HelloRetryRequests");
    }
    // After a retry suite_ still holds the choice made in the request, and the final hello must
    // keep to it.
    if (retried_ && suite != suite_) {
      return Refuse(Alert::kIllegalParameter, "server changed its mind after a HelloRetryRequest");
    }
    // TLS 1.3 gives the session id no meaning, but the server must still return it unchanged.
    if (hello.session_id != offer_.hello().session_id) {
      return Refuse(Alert::kIllegalParameter, "server did not echo the session id");
    }
    suite_ = suite;
    CodeList allowed = {extension::kVersions, extension::kKeyShare, extension::kPreSharedKey};
    if (hello.IsRetryRequest()) {
      // Removes the PSK entry, which a retry request may not carry; this relies on it being last
      // in the list above.
      allowed.pop_back();
      allowed.insert(allowed.end(), {extension::kCookie, extension::kEch});
      // After a retry the first hello counts only as its hash, so the transcript is restarted
      // before the request is added.
      transcript().Restart(*suite);
    }
    TRY(offer_.CheckExtensions(hello.extensions, allowed));
    // Going on with the public name would only fetch keys to retry with, and we don't retry.
    if (offer_.uses_ech() && !IsEchConfirmed(hello, *suite, offer_.hello().random, transcript())) {
      return Refuse(Alert::kEchRequired, "server rejected ECH");
    }
    // Added only after the ECH check, which takes the message and the transcript before it as
    // separate inputs.
    transcript().Add(message);
    return hello;
  }

  Status TakeEncryptedExtensions() {
    using namespace extension;
    const Bytes message = TRY(exchange_.Take());
    const Extensions answer = TRY(ParseEncryptedExtensions(message));
    TRY(offer_.CheckExtensions(answer, {kServerName, kGroups, kAlpn, kRecordSizeLimit, kAlpsOld,
                                        kAlps, kEch, kQuicTransportParameters, kEarlyData}));
    // Must precede the early data check below, which compares this protocol with the ticket's.
    state_.alpn = TRY(offer_.SelectedAlpn(answer));
    if (answer.Has(kEarlyData)) {
      if (!state_.resumed) {
        return Refuse(Alert::kIllegalParameter, "server took early data without resuming");
      }
      // Early data was written for the protocol of the earlier session and would make no sense
      // under another.
      if (state_.alpn != config_.ticket->alpn) {
        return Refuse(Alert::kIllegalParameter, "server took early data for another protocol");
      }
      state_.early_data_accepted = true;
    }
    if (!config_.quic_transport_parameters.empty()) {
      const Bytes* parameters = answer.Find(kQuicTransportParameters);
      if (parameters == nullptr) {
        return Refuse(Alert::kMissingExtension, "server sent no QUIC transport parameters");
      }
      state_.quic_transport_parameters = *parameters;
    }
    channel_.LimitRecordSize(TRY(offer_.RecordLimit(answer, kVersionTls13)));

    // A server that sends application settings expects ours, which may be empty.
    for (const uint16_t type : {kAlpsOld, kAlps}) {
      if (answer.Has(type)) settings_.Set(type, {});
    }
    // Application settings belong to a negotiated protocol, so without one there is nothing they
    // could apply to.
    if (!settings_.list.empty() && state_.alpn.empty()) {
      return Refuse(Alert::kIllegalParameter, "server sent application settings without ALPN");
    }
    return {};
  }

  Status TakeCertificateRequest() {
    if (!TRY(exchange_.NextIs(MessageType::kCertificateRequest))) return {};
    const Bytes message = TRY(exchange_.Take());
    requested_schemes_ = TRY(ParseCertificateRequest(kVersionTls13, message));
    return {};
  }

  Status AuthenticateServer() {
    Bytes message = TRY(exchange_.Take());
    const Bytes* compression = offer_.hello().extensions.Find(extension::kCompressCertificate);
    // A compressed certificate is unpacked only if our hello offered compression, and the offered
    // algorithms are passed along to limit the choice.
    if (compression != nullptr && IsMessage(message, MessageType::kCompressedCertificate)) {
      const CodeList algorithms = TRY(DecodeCodes(*compression, 1));
      // Only the local copy is replaced. The transcript is left alone, as TLS hashes the
      // compressed message.
      message = TRY(DecompressCertificate(message, algorithms));
    }
    const CertificateMessage certificates = TRY(ParseCertificate(kVersionTls13, message));
    TRY(offer_.CheckExtensions(certificates.extensions,
                               {extension::kStatusRequest, extension::kCertificateTimestamps}));
    TRY(CheckServerChain(config_, certificates.chain));

    CodeList schemes = offer_.hello().SignatureSchemes();
    // Widens what is accepted beyond the schemes in the hello, without changing the hello itself.
    if (config_.accept_ed25519) schemes.push_back(kSchemeEd25519);
    // The chain shows whose key it is; this shows that the server holds it. Both are needed.
    return exchange_.TakeProof(Side::kServer, *suite_, certificates.chain.front(), schemes);
  }

  Status AuthenticateClient() {
    if (!requested_schemes_) return {};
    if (!config_.certificate) {
      // A request must be answered, so no certificate is stated by an empty list. No proof
      // follows, as there is no key to prove.
      exchange_.Send(MakeCertificate(kVersionTls13, {}));
      return {};
    }
    const KeyPair pair = TRY(config_.certificate());
    exchange_.Send(MakeCertificate(kVersionTls13, pair.chain));
    return exchange_.SendProof(Side::kClient, *suite_, pair.key, *requested_schemes_);
  }

  HandshakeChannel& channel_;
  ClientOffer& offer_;
  const ClientConfig& config_;
  Exchange exchange_;
  ConnectionState state_;
  const CipherSuite* suite_ = nullptr;
  bool retried_ = false;
  // The application settings owed to the server; while empty, no EncryptedExtensions of ours is
  // sent.
  Extensions settings_;
  std::optional<CodeList> requested_schemes_;
};

}  // namespace

Result<Session> ContinueClient13(HandshakeChannel& channel, ClientOffer& offer, Bytes answer) {
  return Client13(channel, offer).Run(std::move(answer));
}

}  // namespace kestrune::tls
