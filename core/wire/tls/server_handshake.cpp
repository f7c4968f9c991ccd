#include "core/wire/tls/ech.h"
#include "core/wire/tls/exchange.h"
#include "core/wire/tls/key_share.h"
#include "core/wire/tls/policy.h"
#include "core/wire/tls/pre_shared_key.h"
#include "core/wire/tls/session_ticket.h"
#include "core/wire/tls/signature.h"
#include "platform/random.h"

namespace kestrune::tls {
namespace {

class Server13 {
 public:
  Server13(HandshakeChannel& channel, const ServerConfig& config, const ServerOverrides& overrides)
      : channel_(channel),
        config_(config),
        overrides_(overrides),
        exchange_(channel),
        ech_(config.ech_keys ? config.ech_keys() : std::vector<EchKey>()) {}

  Result<Session> Run() {
    TRY(TakeHello());
    if (config_.inspect_hello) verdict_ = TRY(config_.inspect_hello(first_hello_));
    channel_.SetVersion(kVersionTls13);
    TRY(Negotiate());
    state_.user = verdict_.user;
    if (hello_.Share(state_.group).empty()) TRY(RequestRetry());
    TRY(TryResume());
    std::optional<KeyPair> pair;
    if (!state_.resumed) pair = TRY(ChooseCertificate(config_, hello_));

    const crypto::Secret shared = TRY(SendHello());
    const KeySchedule13 keys(*suite_, shared, transcript(), psk_);
    TRY(channel_.SetReadKeys(Epoch::kHandshake, keys.handshake().client));
    channel_.SetWriteKeys(Epoch::kHandshake, keys.handshake().server);

    TRY(SendEncryptedExtensions());
    if (pair) TRY(AuthenticateServer(*pair));
    exchange_.Send(MakeMessage(MessageType::kFinished, keys.Finished(Side::kServer, transcript())));
    const TrafficSecrets application = keys.Application(transcript());
    Exporter exporter = keys.MakeExporter(transcript());
    channel_.SetWriteKeys(Epoch::kApplication, application.server);

    if (pair) TRY(AuthenticateClient());
    TRY(exchange_.TakeFinished(keys.Finished(Side::kClient, transcript())));
    TRY(channel_.SetReadKeys(Epoch::kApplication, application.client));
    return Session{Side::kServer, std::move(state_), std::move(exporter),
                   keys.ResumptionMaster(transcript())};
  }

 private:
  Transcript& transcript() { return exchange_.transcript(); }

  Status TakeHello() {
    const Bytes message = TRY(channel_.ReadMessage());
    if (message.size() > kMaxHelloSize)
      return Refuse(Alert::kDecodeError, "ClientHello is too long");
    if (first_hello_.empty()) first_hello_ = message;
    ClientHello outer = TRY(ClientHello::Parse(message));
    hello_ = TRY(ech_.Open(std::move(outer)));
    if (!hello_.OffersTls13()) {
      return Refuse(Alert::kProtocolVersion, "client offered only unsupported versions");
    }
    if (hello_.compression_methods != Bytes{0}) {
      return Refuse(Alert::kIllegalParameter, "client offered compression");
    }
    transcript().Add(hello_.Marshal());
    return {};
  }

  Status Negotiate() {
    for (const uint16_t id : hello_.suites) {
      if (overrides_.suite == 0 || id == overrides_.suite)
        suite_ = FindCipherSuite(kVersionTls13, id);
      if (suite_ != nullptr) break;
    }
    if (suite_ == nullptr) return Refuse(Alert::kHandshakeFailure, "no cipher suite in common");
    state_ = {.version = kVersionTls13,
              .cipher_suite = suite_->id,
              .server_name = hello_.ServerName(),
              .ech_accepted = ech_.accepted()};
    state_.group = TRY(ChooseGroup());
    state_.alpn = TRY(ChooseAlpn(config_, hello_));
    return {};
  }

  // One that has a share if possible, since any other costs a round trip.
  Result<uint16_t> ChooseGroup() const {
    const CodeList offered = hello_.Groups();
    for (const bool needs_share : {true, false}) {
      for (const uint16_t id : kSupportedGroups) {
        if (overrides_.group != 0 && id != overrides_.group) continue;
        if (Lists(offered, id) && !(needs_share && hello_.Share(id).empty())) return id;
      }
    }
    return Refuse(Alert::kHandshakeFailure, "no key exchange in common");
  }

  ServerHello NewHello(const Random& random, Bytes key_share) const {
    ServerHello hello{.random = random, .session_id = hello_.session_id, .suite = suite_->id};
    hello.extensions.Set(extension::kVersions, EncodeCode(kVersionTls13));
    hello.extensions.Set(extension::kKeyShare, std::move(key_share));
    return hello;
  }

  void Send(ServerHello hello) {
    if (ech_.accepted()) ConfirmEch(hello, *suite_, hello_.random, transcript());
    exchange_.Send(hello.Marshal());
    if (!std::exchange(answered_, true)) channel_.WriteChangeCipherSpec();
  }

  Status RequestRetry() {
    retried_ = true;
    transcript().Restart(*suite_);
    Send(NewHello(ServerHello::kRetryRandom, EncodeCode(state_.group)));
    const ClientHello first = hello_;
    TRY(TakeHello());
    if (hello_.Shares().size() != 1 || hello_.Share(state_.group).empty() ||
        hello_.random != first.random || hello_.session_id != first.session_id ||
        hello_.suites != first.suites || hello_.ServerName() != first.ServerName() ||
        hello_.Alpn() != first.Alpn() || hello_.Groups() != first.Groups()) {
      return Refuse(Alert::kIllegalParameter, "client illegally modified its second ClientHello");
    }
    return {};
  }

  // Takes the client's ticket if it is one of ours and its binder holds; a ticket that is not goes
  // unused, and the handshake is a full one.
  Status TryResume() {
    const Bytes* body = hello_.extensions.Find(extension::kPreSharedKey);
    if (body == nullptr) return {};
    if (hello_.extensions.list.back().type != extension::kPreSharedKey) {
      return Refuse(Alert::kIllegalParameter, "pre_shared_key is not the last extension");
    }
    const Bytes* modes = hello_.extensions.Find(extension::kPskModes);
    if (modes == nullptr) return Refuse(Alert::kMissingExtension, "PSK without its modes");
    const Bytes allowed = TRY(DecodePskModes(*modes));
    const PskOffer offer = TRY(PskOffer::Decode(*body));
    if (config_.tickets == nullptr || config_.client_auth != ClientAuthType::kNone ||
        ech_.accepted() || std::count(allowed.begin(), allowed.end(), kPskDheKe) == 0) {
      return {};
    }
    auto contents = config_.tickets->Open(offer.identities[0].identity);
    if (!contents) return {};
    const CipherSuite* suite = FindCipherSuite(kVersionTls13, contents->suite);
    const WallTime now = config_.now();
    if (suite == nullptr || suite->hash != suite_->hash || now < contents->issued ||
        now >= contents->issued + std::chrono::seconds(contents->lifetime_seconds) ||
        contents->server_name != state_.server_name) {
      return {};
    }
    // The hello is the transcript's last message, and the binders its last bytes.
    const ByteView messages = transcript().messages();
    const ByteView bound = messages.first(messages.size() - offer.BindersSize());
    const EarlySecret early(*suite_, contents->psk);
    if (!crypto::ConstantTimeEqual(PskBinder(*suite_, early.BinderKey(), bound),
                                   offer.binders[0])) {
      return Refuse(Alert::kDecryptError, "PSK binder does not verify");
    }
    psk_ = std::move(contents->psk);
    state_.resumed = true;

    const uint32_t age = offer.identities[0].obfuscated_ticket_age - contents->age_add;
    if (!retried_ && hello_.extensions.Has(extension::kEarlyData) &&
        contents->max_early_data != 0 && state_.alpn == contents->alpn &&
        config_.accept_early_data && config_.accept_early_data(contents->application_data) &&
        config_.tickets->ClaimEarlyData(*contents, age, now)) {
      state_.early_data_accepted = true;
      channel_.SetEarlyKeys(early.ClientEarlyTraffic(transcript()));
    }
    return {};
  }

  // Gives the shared secret.
  Result<crypto::Secret> SendHello() {
    crypto::Encapsulation answer = TRY(AnswerKeyShare(state_.group, hello_.Share(state_.group)));
    ServerHello hello =
        NewHello(platform::RandomArray<32>(), EncodeServerShare({state_.group, answer.ciphertext}));
    if (state_.resumed) hello.extensions.Set(extension::kPreSharedKey, EncodeSelectedIdentity(0));
    if (overrides_.edit_hello) overrides_.edit_hello(hello);
    if (verdict_.edit_hello) verdict_.edit_hello(hello);
    Send(std::move(hello));
    return std::move(answer.secret);
  }

  Status SendEncryptedExtensions() {
    Extensions answer;
    if (!state_.alpn.empty()) answer.Set(extension::kAlpn, EncodeAlpn({state_.alpn}));
    if (auto configs = ech_.RetryConfigs()) answer.Set(extension::kEch, std::move(*configs));
    if (state_.early_data_accepted) answer.Set(extension::kEarlyData, {});
    if (config_.quic_transport_parameters) {
      const Bytes* theirs = hello_.extensions.Find(extension::kQuicTransportParameters);
      if (theirs == nullptr) {
        return Refuse(Alert::kMissingExtension, "client sent no QUIC transport parameters");
      }
      state_.quic_transport_parameters = *theirs;
      answer.Set(extension::kQuicTransportParameters,
                 TRY(config_.quic_transport_parameters(*theirs)));
    }
    exchange_.Send(MakeEncryptedExtensions(answer));
    return {};
  }

  Status AuthenticateServer(const KeyPair& pair) {
    if (config_.client_auth != ClientAuthType::kNone) {
      exchange_.Send(MakeCertificateRequest(SupportedSignatureSchemes()));
    }
    exchange_.Send(MakeCertificate(kVersionTls13, pair.chain));
    return exchange_.SendProof(
        Side::kServer, *suite_, pair.key,
        overrides_.force_ed25519 ? CodeList{kSchemeEd25519} : hello_.SignatureSchemes());
  }

  Status AuthenticateClient() {
    if (config_.client_auth == ClientAuthType::kNone) return {};
    const Bytes message = TRY(exchange_.Take());
    const auto [chain, extensions] = TRY(ParseCertificate(kVersionTls13, message));
    if (!extensions.list.empty()) {
      return Refuse(Alert::kUnsupportedExtension,
                    "client's certificate has unrequested extensions");
    }
    TRY(CheckClientChain(config_, chain));
    if (chain.empty()) return {};
    for (const Certificate& certificate : chain)
      state_.client_certificates.push_back(certificate.Der());
    return exchange_.TakeProof(Side::kClient, *suite_, chain.front(), SupportedSignatureSchemes());
  }

  HandshakeChannel& channel_;
  const ServerConfig& config_;
  const ServerOverrides& overrides_;
  Bytes first_hello_;
  ServerConfig::HelloVerdict verdict_;
  Exchange exchange_;
  EchServer ech_;
  ClientHello hello_;
  ConnectionState state_;
  const CipherSuite* suite_ = nullptr;
  bool answered_ = false;
  bool retried_ = false;
  crypto::Secret psk_;
};

}  // namespace

Result<Session> RunServerHandshake(HandshakeChannel& channel, const ServerConfig& config,
                                   const ServerOverrides& overrides) {
  return Server13(channel, config, overrides).Run();
}

}  // namespace kestrune::tls
