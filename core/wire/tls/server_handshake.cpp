#include "core/wire/tls/ech.h"
#include "core/wire/tls/exchange.h"
#include "core/wire/tls/key_share.h"
#include "core/wire/tls/policy.h"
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
    channel_.SetVersion(kVersionTls13);
    TRY(Negotiate());
    if (hello_.Share(state_.group).empty()) TRY(RequestRetry());
    const KeyPair pair = TRY(ChooseCertificate(config_, hello_));

    const crypto::Secret shared = TRY(SendHello());
    const KeySchedule13 keys(*suite_, shared, transcript());
    TRY(channel_.SetReadKeys(Epoch::kHandshake, keys.handshake().client));
    channel_.SetWriteKeys(Epoch::kHandshake, keys.handshake().server);

    TRY(SendEncryptedExtensions());
    TRY(AuthenticateServer(pair));
    exchange_.Send(MakeMessage(MessageType::kFinished, keys.Finished(Side::kServer, transcript())));
    const TrafficSecrets application = keys.Application(transcript());
    Exporter exporter = keys.MakeExporter(transcript());
    channel_.SetWriteKeys(Epoch::kApplication, application.server);

    TRY(AuthenticateClient());
    TRY(exchange_.TakeFinished(keys.Finished(Side::kClient, transcript())));
    TRY(channel_.SetReadKeys(Epoch::kApplication, application.client));
    return Session{Side::kServer, std::move(state_), std::move(exporter)};
  }

 private:
  Transcript& transcript() { return exchange_.transcript(); }

  Status TakeHello() {
    const Bytes message = TRY(channel_.ReadMessage());
    if (message.size() > kMaxHelloSize)
      return Refuse(Alert::kDecodeError, "ClientHello is too long");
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

  // Gives the shared secret.
  Result<crypto::Secret> SendHello() {
    crypto::Encapsulation answer = TRY(AnswerKeyShare(state_.group, hello_.Share(state_.group)));
    ServerHello hello =
        NewHello(platform::RandomArray<32>(), EncodeServerShare({state_.group, answer.ciphertext}));
    if (overrides_.edit_hello) overrides_.edit_hello(hello);
    Send(std::move(hello));
    return std::move(answer.secret);
  }

  Status SendEncryptedExtensions() {
    Extensions answer;
    if (!state_.alpn.empty()) answer.Set(extension::kAlpn, EncodeAlpn({state_.alpn}));
    if (auto configs = ech_.RetryConfigs()) answer.Set(extension::kEch, std::move(*configs));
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
  Exchange exchange_;
  EchServer ech_;
  ClientHello hello_;
  ConnectionState state_;
  const CipherSuite* suite_ = nullptr;
  bool answered_ = false;
};

}  // namespace

Result<Session> RunServerHandshake(HandshakeChannel& channel, const ServerConfig& config,
                                   const ServerOverrides& overrides) {
  return Server13(channel, config, overrides).Run();
}

}  // namespace kestrune::tls
