#include "core/wire/tls/client_offer.h"

#include "core/wire/tls/fingerprint.h"
#include "core/wire/tls/policy.h"
#include "core/wire/tls/pre_shared_key.h"

namespace kestrune::tls {
namespace {

// Keeps the second hello within what its length fields can say.
constexpr size_t kMaxCookieSize = 32 * 1024;
constexpr size_t kMinRecordLimit = 64;

ClientHello Draft(const ClientConfig& config, const Fingerprint& fingerprint) {
  ClientHello hello = ShapeHello(fingerprint, config.server_name);
  if (config.fingerprint == nullptr && !config.alpn.empty()) {
    hello.extensions.Set(extension::kAlpn, EncodeAlpn(config.alpn));
  }
  if (config.max_version < kVersionTls13) {
    hello.RemoveGroup(group::kX25519MlKem768);
    for (const uint16_t type : {extension::kVersions, extension::kKeyShare, extension::kEch}) {
      hello.extensions.Remove(type);
    }
  }
  if (!config.quic_transport_parameters.empty()) {
    // QUIC has no records to keep middleboxes happy with, and so no session id; and it offers no
    // version below TLS 1.3, which some servers refuse outright.
    hello.session_id.clear();
    CodeList versions = hello.Versions();
    std::erase_if(versions, [](uint16_t v) { return !IsGrease(v) && v < kVersionTls13; });
    hello.extensions.Set(extension::kVersions, EncodeCodes(versions, 1));
    hello.extensions.Set(extension::kQuicTransportParameters, config.quic_transport_parameters);
  }
  for (const auto& edit : config.hello_edits) edit(hello);
  return hello;
}

// RFC 8446, 4.1.3: a TLS 1.3 server that was made to answer with less says so in its random.
bool SignalsDowngrade(const Random& random) {
  const ByteView end = ByteView(random).last(8);
  return AsText(end.first(7)) == "DOWNGRD" && end[7] <= 1;
}

}  // namespace

Result<ClientOffer> ClientOffer::New(const ClientConfig& config) {
  TRY(CheckClientConfig(config));
  const Fingerprint& fingerprint = config.fingerprint ? *config.fingerprint : PlainFingerprint();
  ClientOffer offer(config);
  offer.draft_ = Draft(config, fingerprint);
  const bool needs_tls13 = config.min_version >= kVersionTls13 || !config.ech_config_list.empty() ||
                           !config.quic_transport_parameters.empty();
  if (needs_tls13 && !offer.draft_.OffersTls13()) {
    return Fail("tls: fingerprint {} does not support TLS 1.3", fingerprint.name);
  }
  TRY(offer.GenerateShares(fingerprint.shares_x25519_key));
  offer.ChooseTicket();
  if (!config.ech_config_list.empty()) offer.ech_ = TRY(EchClient::New(config.ech_config_list));

  if (config.seal_hello) {
    ClientHello sealed = Padded(offer.draft_);
    TRY(config.seal_hello(sealed, offer.shares_));
    offer.draft_.random = sealed.random;
    offer.draft_.session_id = sealed.session_id;
  }
  offer.Compose();
  return offer;
}

Status ClientOffer::GenerateShares(bool one_x25519_key) {
  shares_.clear();
  std::vector<KeyShareEntry> entries = draft_.Shares();
  if (entries.empty()) return {};
  for (KeyShareEntry& entry : entries) {
    if (IsGrease(entry.group)) continue;
    const bool reuse = one_x25519_key && !shares_.empty();
    KeyShare share =
        TRY(KeyShare::Generate(entry.group, reuse ? shares_[0].x25519_key() : ByteView()));
    entry.key = share.public_key();
    shares_.push_back(std::move(share));
  }
  draft_.extensions.Set(extension::kKeyShare, EncodeClientShares(entries));
  return {};
}

void ClientOffer::ChooseTicket() {
  const ClientConfig& config = *config_;
  if (!config.ticket || config.max_version < kVersionTls13 || !config.ech_config_list.empty() ||
      !draft_.OffersTls13()) {
    return;
  }
  const ClientTicket& ticket = *config.ticket;
  const CipherSuite* suite = FindCipherSuite(kVersionTls13, ticket.suite);
  if (suite == nullptr || ticket.Expired(config.now()) ||
      ticket.server_name != config.server_name) {
    return;
  }
  // The server may resume only under a suite of the ticket's hash.
  const bool fits = std::any_of(draft_.suites.begin(), draft_.suites.end(), [&](uint16_t id) {
    const CipherSuite* offered = FindCipherSuite(kVersionTls13, id);
    return offered != nullptr && offered->hash == suite->hash;
  });
  if (!fits) return;
  psk_suite_ = suite;
  if (!draft_.extensions.Has(extension::kPskModes)) {
    draft_.extensions.Set(extension::kPskModes, EncodePskModes(Bytes{kPskDheKe}));
  }
  const std::vector<std::string> alpn = draft_.Alpn();
  early_data_ =
      config.early_data && !config.quic_transport_parameters.empty() && ticket.max_early_data > 0 &&
      (ticket.alpn.empty() ? alpn.empty() : std::count(alpn.begin(), alpn.end(), ticket.alpn) > 0);
  if (early_data_) draft_.extensions.Set(extension::kEarlyData, {});
}

void ClientOffer::Compose(ByteView transcript) {
  if (ech_) {
    EchClient::Hellos hellos = ech_->Seal(draft_);
    hello_ = std::move(hellos.inner);
    message_ = hellos.outer.Marshal();
  } else {
    hello_ = Padded(draft_);
    if (psk_suite_ != nullptr) Bind(transcript);
    message_ = hello_.Marshal();
  }
}

// The offer goes last, after any padding, and its binder signs all that comes before it.
void ClientOffer::Bind(ByteView transcript) {
  const ClientTicket& ticket = *config_->ticket;
  PskOffer offer;
  offer.identities = {{ticket.ticket, ticket.ObfuscatedAge(config_->now())}};
  offer.binders = {Bytes(DigestSize(psk_suite_->hash))};
  hello_.extensions.Remove(extension::kPreSharedKey);
  hello_.extensions.list.push_back({extension::kPreSharedKey, offer.Encode()});
  const Bytes unbound = hello_.Marshal();
  Bytes messages = ToBytes(transcript);
  Append(messages, ByteView(unbound).first(unbound.size() - offer.BindersSize()));
  offer.binders[0] =
      PskBinder(*psk_suite_, EarlySecret(*psk_suite_, ticket.psk).BinderKey(), messages);
  hello_.extensions.list.back().body = offer.Encode();
}

std::optional<TrafficSecret> ClientOffer::EarlyTrafficSecret() const {
  if (!early_data_ || psk_suite_ == nullptr) return std::nullopt;
  Transcript transcript;
  transcript.Add(hello_.Marshal());
  return EarlySecret(*psk_suite_, config_->ticket->psk).ClientEarlyTraffic(transcript);
}

Status ClientOffer::Retry(const ServerHello& request, const CipherSuite& suite,
                          ByteView transcript) {
  // Early data never survives a request to retry, and the ticket only under its own hash.
  draft_.extensions.Remove(extension::kEarlyData);
  early_data_ = false;
  if (psk_suite_ != nullptr && psk_suite_->hash != suite.hash) psk_suite_ = nullptr;
  const Bytes* cookie = request.extensions.Find(extension::kCookie);
  const Bytes* wanted = request.extensions.Find(extension::kKeyShare);
  if (cookie == nullptr && wanted == nullptr) {
    return Refuse(Alert::kIllegalParameter, "server sent an unnecessary HelloRetryRequest");
  }
  if (cookie != nullptr) {
    if (cookie->size() > kMaxCookieSize) return Refuse(Alert::kDecodeError, "oversized cookie");
    draft_.extensions.Set(extension::kCookie, *cookie);
  }
  if (wanted != nullptr) {
    const uint16_t group = TRY(DecodeCode(*wanted));
    if (IsGrease(group) || !Lists(hello_.Groups(), group) || !hello_.Share(group).empty()) {
      return Refuse(Alert::kIllegalParameter, "server requested a group that it may not");
    }
    draft_.extensions.Set(extension::kKeyShare, EncodeClientShares({{group, {}}}));
    TRY(GenerateShares(false));
  }
  Compose(transcript);
  return {};
}

Result<const CipherSuite*> ClientOffer::SelectedSuite(const ServerHello& answer) const {
  const uint16_t version = TRY(answer.Version());
  const CodeList versions = hello_.Versions();
  const bool offered = versions.empty() ? version == kVersionTls12 : Lists(versions, version);
  if (!offered || version < std::max(config_->min_version, kVersionTls12) ||
      version > kVersionTls13) {
    return Refuse(Alert::kProtocolVersion,
                  fmt::format("server selected unsupported protocol version {:x}", version));
  }
  if (version < kVersionTls13 && hello_.OffersTls13() && SignalsDowngrade(answer.random)) {
    return Refuse(Alert::kIllegalParameter, "downgrade attempt detected");
  }
  if (!Lists(hello_.suites, answer.suite)) {
    return Refuse(Alert::kIllegalParameter, "server chose a cipher suite that was not offered");
  }
  const CipherSuite* suite = FindCipherSuite(version, answer.suite);
  if (suite == nullptr) {
    return Refuse(Alert::kHandshakeFailure,
                  fmt::format("server chose unsupported cipher suite {:#06x}", answer.suite));
  }
  return suite;
}

Result<crypto::Secret> ClientOffer::Agree(const KeyShareEntry& answer) const {
  for (const KeyShare& share : shares_) {
    if (share.group() == answer.group) return share.Agree(answer.key);
  }
  return Refuse(Alert::kIllegalParameter, "server selected a group that has no share");
}

Status ClientOffer::CheckExtensions(const Extensions& answer, const CodeList& allowed) const {
  for (const Extension& entry : answer.list) {
    const bool offered = entry.type == extension::kCookie || hello_.extensions.Has(entry.type);
    if (!offered || !Lists(allowed, entry.type)) {
      return Refuse(Alert::kUnsupportedExtension,
                    fmt::format("server sent unexpected extension {:#06x}", entry.type));
    }
  }
  return {};
}

Result<std::string> ClientOffer::SelectedAlpn(const Extensions& answer) const {
  const Bytes* body = answer.Find(extension::kAlpn);
  if (body == nullptr) return std::string();
  const std::vector<std::string> selected = TRY(DecodeAlpn(*body));
  const std::vector<std::string> offered = hello_.Alpn();
  if (selected.size() != 1 || std::count(offered.begin(), offered.end(), selected[0]) == 0) {
    return Refuse(Alert::kIllegalParameter, "server selected unadvertised ALPN protocol");
  }
  return selected[0];
}

Result<size_t> ClientOffer::RecordLimit(const Extensions& answer, uint16_t version) const {
  const Bytes* body = answer.Find(extension::kRecordSizeLimit);
  if (body == nullptr) return kMaxPlaintext;
  const size_t limit = TRY(DecodeCode(*body));
  if (limit < kMinRecordLimit) return Refuse(Alert::kIllegalParameter, "record limit too small");
  // In TLS 1.3 it counts the byte for the content type.
  return std::min(limit - (version == kVersionTls13 ? 1 : 0), kMaxPlaintext);
}

Result<Session> RunClientHandshake(HandshakeChannel& channel, const ClientConfig& config) {
  ClientOffer offer = TRY(ClientOffer::New(config));
  channel.WriteMessage(offer.message());
  if (auto early = offer.EarlyTrafficSecret()) channel.SetEarlyKeys(*early);
  Bytes answer = TRY(channel.ReadMessage());
  const ServerHello hello = TRY(ServerHello::Parse(answer));
  const uint16_t version = TRY(offer.SelectedSuite(hello))->version;
  if (version != kVersionTls13 && !config.quic_transport_parameters.empty()) {
    return Refuse(Alert::kProtocolVersion, "QUIC needs TLS 1.3");
  }
  if (config.observe_server_hello) config.observe_server_hello(answer);
  channel.SetVersion(version);
  if (version == kVersionTls13) return ContinueClient13(channel, offer, std::move(answer));
  return ContinueClient12(channel, offer, std::move(answer));
}

}  // namespace kestrune::tls
