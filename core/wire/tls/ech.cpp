#include "core/wire/tls/ech.h"

#include "core/wire/crypto/curve25519.h"
#include "core/wire/tls/fingerprint.h"
#include "platform/random.h"

namespace kestrune::tls {
namespace {

constexpr uint16_t kConfigVersion = 0xfe0d;
constexpr uint16_t kMandatoryBit = 0x8000;
constexpr uint8_t kOuter = 0, kInner = 1;
constexpr size_t kConfirmationSize = 8;

Bytes HpkeInfo(ByteView config) { return ByteWriter().Put("tls ech").U8(0).Put(config).Take(); }

Bytes MarshalBody(const ClientHello& hello) {
  return ToBytes(ByteView(hello.Marshal()).subspan(kMessageHeaderSize));
}

// What the payload is bound to: the outer hello, with zeros in the payload's place.
Bytes AssociatedData(ClientHello outer, EchOuter sealed) {
  std::fill(sealed.payload.begin(), sealed.payload.end(), 0);
  outer.extensions.Set(extension::kEch, sealed.Encode());
  return MarshalBody(outer);
}

// None for a well-formed configuration that we cannot use.
Result<std::optional<EchConfig>> ReadConfig(ByteReader& list) {
  const uint16_t version = TRY(list.U16());
  const ByteView contents = TRY(list.Prefixed(2));
  if (version != kConfigVersion) return std::nullopt;

  ByteReader reader(contents);
  EchConfig config;
  config.encoded = ByteWriter().U16(version).Prefixed(2, contents).Take();
  config.id = TRY(reader.U8());
  const uint16_t kem = TRY(reader.U16());
  config.public_key = ToBytes(TRY(reader.Prefixed(2)));
  const CodeList ciphers = TRY(ReadCodes(reader, 2));
  for (size_t i = 0; i + 1 < ciphers.size(); i += 2) {
    const crypto::HpkeSuite suite{kem, ciphers[i], ciphers[i + 1]};
    if (suite.IsSupported()) config.suites.push_back(suite);
  }
  config.max_name_length = TRY(reader.U8());
  config.public_name = AsText(TRY(reader.Prefixed(1)));
  const Extensions extensions = TRY(Extensions::Read(reader));
  for (const Extension& entry : extensions.list) {
    if (entry.type & kMandatoryBit) return std::nullopt;
  }
  if (config.suites.empty() || NameToSend(config.public_name).empty()) return std::nullopt;
  return config;
}

// Whether the inner hello takes this extension over from the outer one. The others are its own, or
// belong to TLS 1.2, which it must not offer.
bool IsShared(uint16_t type) {
  using namespace extension;
  constexpr uint16_t kNotShared[] = {kServerName,    kVersions,     kEch,
                                     kPadding,       kPointFormats, kExtendedMasterSecret,
                                     kSessionTicket, kChannelId,    kRenegotiationInfo};
  return !Lists(kNotShared, type);
}

// Puts back what the client left out of the inner hello because the outer one has it too.
Result<ClientHello> ExpandInner(ByteView encoded, const ClientHello& outer) {
  const auto invalid = [] { return Refuse(Alert::kIllegalParameter, "invalid inner ClientHello"); };
  ByteReader reader(encoded);
  Result<ClientHello> inner = ClientHello::Read(reader);
  const ByteView padding = reader.rest();
  if (!inner || !inner->session_id.empty() ||
      std::any_of(padding.begin(), padding.end(), [](uint8_t byte) { return byte != 0; })) {
    return invalid();
  }
  inner->session_id = outer.session_id;

  Extensions expanded;
  // One pass over the outer list: a short hello must not expand into a huge one.
  auto next = outer.extensions.list.begin();
  const auto end = outer.extensions.list.end();
  for (Extension& entry : inner->extensions.list) {
    if (entry.type != extension::kEchOuterExtensions) {
      expanded.list.push_back(std::move(entry));
      continue;
    }
    const CodeList types = TRY(DecodeCodes(entry.body, 1));
    for (const uint16_t type : types) {
      next = std::find_if(next, end, [type](const Extension& e) { return e.type == type; });
      if (next == end || type == extension::kEch) return invalid();
      expanded.list.push_back(*next++);
    }
  }
  inner->extensions = std::move(expanded);

  const Bytes* marker = inner->extensions.Find(extension::kEch);
  if (marker == nullptr || *marker != Bytes{kInner} || Lists(inner->Versions(), kVersionTls12)) {
    return invalid();
  }
  // Parsing again finds an extension that the expansion has repeated.
  return ClientHello::Parse(inner->Marshal());
}

}  // namespace

Result<std::vector<EchConfig>> EchConfig::ParseList(ByteView list) {
  return tls::Decode(list, "ECHConfigList",
                     [](ByteReader& reader) -> Result<std::vector<EchConfig>> {
                       const ByteView entries = TRY(reader.Prefixed(2));
                       std::vector<EchConfig> configs;
                       for (ByteReader next(entries); !next.empty();) {
                         std::optional<EchConfig> config = TRY(ReadConfig(next));
                         if (config) configs.push_back(std::move(*config));
                       }
                       return configs;
                     });
}

Result<EchConfig> EchConfig::Parse(ByteView encoded) {
  std::optional<EchConfig> config = TRY(tls::Decode(encoded, "ECHConfig", ReadConfig));
  if (!config) return Fail("tls: unsupported ECHConfig");
  return std::move(*config);
}

Result<EchOuter> EchOuter::Decode(ByteView body) {
  return tls::Decode(body, "encrypted_client_hello", [](ByteReader& reader) -> Result<EchOuter> {
    const uint8_t kind = TRY(reader.U8());
    if (kind != kOuter)
      return Refuse(Alert::kIllegalParameter, "inner ClientHello sent in the clear");
    EchOuter outer;
    outer.suite.kdf = TRY(reader.U16());
    outer.suite.aead = TRY(reader.U16());
    outer.config_id = TRY(reader.U8());
    outer.encapsulated_key = ToBytes(TRY(reader.Prefixed(2)));
    outer.payload = ToBytes(TRY(reader.Prefixed(2)));
    return outer;
  });
}

Bytes EchOuter::Encode() const {
  ByteWriter body;
  body.U8(kOuter).U16(suite.kdf).U16(suite.aead).U8(config_id);
  return body.Prefixed(2, encapsulated_key).Prefixed(2, payload).Take();
}

EchClient::EchClient(EchConfig config, crypto::HpkeContext context)
    : config_(std::move(config)),
      context_(std::move(context)),
      inner_random_(platform::RandomArray<32>()) {}

Result<EchClient> EchClient::New(ByteView config_list) {
  std::vector<EchConfig> configs = TRY(EchConfig::ParseList(config_list));
  if (configs.empty()) return Fail("tls: the ECHConfigList holds no usable configuration");
  EchConfig& config = configs.front();
  crypto::HpkeContext context = TRY(crypto::HpkeContext::Sender(
      config.suites.front(), config.public_key, HpkeInfo(config.encoded)));
  return EchClient(std::move(config), std::move(context));
}

EchClient::Hellos EchClient::Seal(const ClientHello& hello) {
  ClientHello inner = hello;
  inner.random = inner_random_;
  inner.extensions = {};
  const std::string name = hello.ServerName();
  if (!name.empty()) inner.extensions.Set(extension::kServerName, EncodeServerName(name));
  inner.extensions.Set(extension::kVersions, EncodeCodes(CodeList{kVersionTls13}, 1));
  inner.extensions.Set(extension::kEch, {kInner});

  ClientHello compressed = inner;
  compressed.session_id.clear();
  CodeList shared;
  for (const Extension& entry : hello.extensions.list) {
    if (!IsShared(entry.type)) continue;
    inner.extensions.list.push_back(entry);
    shared.push_back(entry.type);
  }
  compressed.extensions.Set(extension::kEchOuterExtensions, EncodeCodes(shared, 1));

  // The payload's length must not give the name's away.
  Bytes plain = MarshalBody(compressed);
  const size_t longest = config_.max_name_length;
  const size_t name_padding = name.empty() ? longest + 9 : longest - std::min(longest, name.size());
  plain.resize((plain.size() + name_padding + 31) / 32 * 32);

  EchOuter sealed{.suite = config_.suites.front(), .config_id = config_.id};
  if (!std::exchange(sealed_before_, true)) sealed.encapsulated_key = context_.encapsulated_key();
  sealed.payload.resize(plain.size() + crypto::Aead::kTagSize);
  ClientHello outer = hello;
  outer.extensions.Set(extension::kServerName, EncodeServerName(config_.public_name));
  outer.extensions.Set(extension::kEch, sealed.Encode());
  outer = Padded(std::move(outer));
  sealed.payload = context_.Seal(plain, AssociatedData(outer, sealed));
  outer.extensions.Set(extension::kEch, sealed.Encode());
  return {std::move(inner), std::move(outer)};
}

Result<ClientHello> EchServer::Open(ClientHello outer) {
  const Bytes* body = outer.extensions.Find(extension::kEch);
  if (body == nullptr && accepted()) {
    return Refuse(Alert::kMissingExtension, "second ClientHello is not encrypted");
  }
  if (body == nullptr || keys_.empty() || rejected_) return outer;

  const EchOuter sealed = TRY(EchOuter::Decode(*body));
  const std::optional<Bytes> encoded = TRY(Decrypt(outer, sealed));
  if (encoded) return ExpandInner(*encoded, outer);
  rejected_ = true;
  return outer;
}

Result<std::optional<Bytes>> EchServer::Decrypt(const ClientHello& outer, const EchOuter& sealed) {
  const Bytes aad = AssociatedData(outer, sealed);
  if (accepted()) {
    if (sealed.suite != first_.suite || sealed.config_id != first_.config_id ||
        !sealed.encapsulated_key.empty()) {
      return Refuse(Alert::kIllegalParameter, "second ClientHello is encrypted differently");
    }
    Result<Bytes> plain = context_->Open(sealed.payload, aad);
    if (!plain) return Refuse(Alert::kDecryptError, "failed to decrypt the second ClientHello");
    return std::move(*plain);
  }
  for (const EchKey& key : keys_) {
    const Result<EchConfig> config = EchConfig::Parse(key.config);
    if (!config || config->id != sealed.config_id ||
        std::count(config->suites.begin(), config->suites.end(), sealed.suite) == 0) {
      continue;
    }
    auto context = crypto::HpkeContext::Receiver(sealed.suite, key.private_key,
                                                 sealed.encapsulated_key, HpkeInfo(key.config));
    if (!context) continue;
    Result<Bytes> plain = context->Open(sealed.payload, aad);
    if (!plain) continue;
    context_.emplace(std::move(*context));
    first_ = sealed;
    return std::move(*plain);
  }
  return std::nullopt;
}

std::optional<Bytes> EchServer::RetryConfigs() const {
  if (!rejected_) return std::nullopt;
  ByteWriter list;
  list.Prefixed(2, [&] {
    for (const EchKey& key : keys_) list.Put(key.config);
  });
  return list.Take();
}

void ConfirmEch(ServerHello& hello, const CipherSuite& suite, const Random& inner_random,
                const Transcript& transcript) {
  const bool retry = hello.IsRetryRequest();
  const auto place = [&](ByteView mark) {
    if (retry) {
      hello.extensions.Set(extension::kEch, ToBytes(mark));
    } else {
      CopyBytes(MutableBytes(hello.random).last(kConfirmationSize), mark);
    }
  };
  place(Bytes(kConfirmationSize));
  place(ExpandLabel(suite.hash, crypto::HkdfExtract(suite.hash, inner_random, {}),
                    retry ? "hrr ech accept confirmation" : "ech accept confirmation",
                    crypto::Digest(suite.hash, {transcript.messages(), hello.Marshal()}),
                    kConfirmationSize));
}

bool IsEchConfirmed(const ServerHello& hello, const CipherSuite& suite, const Random& inner_random,
                    const Transcript& transcript) {
  // Adding the mark to a request that fills its extension block would overflow that.
  if (hello.IsRetryRequest()) {
    const Bytes* mark = hello.extensions.Find(extension::kEch);
    if (mark == nullptr || mark->size() != kConfirmationSize) return false;
  }
  ServerHello expected = hello;
  ConfirmEch(expected, suite, inner_random, transcript);
  return crypto::ConstantTimeEqual(expected.Marshal(), hello.Marshal());
}

}  // namespace kestrune::tls
