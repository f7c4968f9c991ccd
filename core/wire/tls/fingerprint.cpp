#include "core/wire/tls/fingerprint.h"

#include <random>

#include "core/wire/crypto/curve25519.h"
#include "core/wire/tls/ech.h"
#include "platform/random.h"

namespace kestrune::tls {
namespace {

uint16_t DrawGrease() { return (platform::RandomArray<1>()[0] & 0xf0) * 0x0101 + 0x0a0a; }

CodeList WithGrease(CodeList codes, uint16_t grease) {
  std::replace(codes.begin(), codes.end(), Fingerprint::kGrease, grease);
  return codes;
}

Bytes DecoyEch(Fingerprint::DecoyEch habit) {
  const auto [config_id, choice] = platform::RandomArray<2>();
  const bool chrome = habit == Fingerprint::DecoyEch::kChrome;
  EchOuter decoy{.config_id = config_id};
  if (!chrome && choice % 2 == 1) decoy.suite.aead = crypto::kHpkeAeadChaCha20Poly1305;
  // Random bytes would not do: an observer can tell them from a point of the curve.
  decoy.encapsulated_key = ToBytes(crypto::X25519PublicKey(platform::RandomArray<32>()));
  decoy.payload = platform::RandomBytes(chrome ? 144 + choice % 4 * 32 : 239);
  return decoy.Encode();
}

Bytes KeylessShares(const CodeList& groups) {
  std::vector<KeyShareEntry> shares;
  for (const uint16_t id : groups) shares.push_back({id, IsGrease(id) ? Bytes{0} : Bytes()});
  return EncodeClientShares(shares);
}

Bytes BodyFor(uint16_t type, const Fingerprint& shape, std::string_view name,
              uint16_t grease_group) {
  switch (type) {
    case extension::kServerName:
      return EncodeServerName(name);
    case extension::kStatusRequest:
      return {1, 0, 0, 0, 0};
    case extension::kGroups:
      return EncodeCodes(WithGrease(shape.groups, grease_group), 2);
    case extension::kPointFormats:
      return {1, 0};
    case extension::kSignatureSchemes:
      return EncodeCodes(shape.signature_schemes, 2);
    case extension::kAlpn:
      return EncodeAlpn({"h2", "http/1.1"});
    case extension::kCompressCertificate:
      return EncodeCodes(shape.certificate_compression, 1);
    case extension::kRecordSizeLimit:
      return EncodeCode(kMaxPlaintext + 1);
    case extension::kDelegatedCredential:
      return EncodeCodes(CodeList{0x0403, 0x0503, 0x0603, 0x0203}, 2);
    case extension::kVersions:
      return EncodeCodes(WithGrease(shape.versions, DrawGrease()), 1);
    case extension::kPskModes:
      return {1, 1};
    case extension::kKeyShare:
      return KeylessShares(WithGrease(shape.shares, grease_group));
    case extension::kAlpsOld:
    case extension::kAlps:
      return EncodeAlpn({"h2"});
    case extension::kEch:
      return DecoyEch(shape.decoy_ech);
    case extension::kRenegotiationInfo:
      return {0};
    default:
      return {};
  }
}

}  // namespace

ClientHello ShapeHello(const Fingerprint& fingerprint, std::string_view server_name) {
  ClientHello hello;
  hello.random = platform::RandomArray<32>();
  hello.session_id = platform::RandomBytes(32);
  hello.suites = WithGrease(fingerprint.suites, DrawGrease());

  const std::string_view name = NameToSend(server_name);
  const uint16_t grease_group = DrawGrease();
  std::vector<Extension>& list = hello.extensions.list;
  for (const uint16_t type : fingerprint.extensions) {
    if (type == extension::kServerName && name.empty()) continue;
    if (type != Fingerprint::kGrease) {
      list.push_back({type, BodyFor(type, fingerprint, name, grease_group)});
    } else if (list.empty()) {
      list.push_back({DrawGrease(), {}});
    } else {
      uint16_t last = DrawGrease();
      if (last == list.front().type) last ^= 0x1010;
      list.push_back({last, {0}});
    }
  }
  if (fingerprint.shuffled) {
    std::shuffle(list.begin() + 1, list.end() - 1,
                 std::mt19937_64(LoadBigEndian<uint64_t>(platform::RandomArray<8>())));
  }
  return hello;
}

// Some middleboxes hang on a hello of 256 to 511 bytes (RFC 7685).
ClientHello Padded(ClientHello hello) {
  constexpr size_t kExtensionHeaderSize = 4;
  if (!hello.extensions.Has(extension::kPadding)) return hello;
  hello.extensions.Set(extension::kPadding, {});
  const size_t with_header = hello.Marshal().size();
  const size_t without = with_header - kExtensionHeaderSize;
  if (without < 256 || without > 511) {
    hello.extensions.Remove(extension::kPadding);
  } else {
    hello.extensions.Set(extension::kPadding, Bytes(with_header < 512 ? 512 - with_header : 1));
  }
  return hello;
}

}  // namespace kestrune::tls
