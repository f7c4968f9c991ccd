#include "core/Corvane/transport/tlsmirror/crypto.h"

#include "base/encoding.h"
#include "core/Corvane/transport/tlsmirror/config.h"
#include "core/wire/crypto/digest.h"
#include "platform/random.h"

namespace kestrune::tlsmirror {
namespace {

constexpr std::string_view kEncryptionLabel =
    "v2ray-sp76YMKM-EkGrFUNL-rTJRJMkU:tlsmirror-encryption";
constexpr std::string_view kNonceMaskLabel = "v2ray-sp76YMKM-EkGrFUNL-rTJRJMkU:tlsmirror-noncemask";
constexpr std::string_view kWatermarkKeyLabel =
    "v2ray-xv64FXUU-GxMn8UYz-bTy6UDeE:tlsmirror-sequence-watermark-encryption";
constexpr std::string_view kWatermarkNonceLabel =
    "v2ray-xv64FXUU-GxMn8UYz-bTy6UDeE:tlsmirror-sequence-watermark-noncemask";
constexpr std::string_view kSecondaryLabel = "v2ray-sv77RCEY-e8AhYsbD-BmFC7XRK:tlsmirror-secondary";

Bytes Material(const PrimaryKey& primary, ByteView client_random, ByteView server_random) {
  Bytes material(primary.begin(), primary.end());
  Append(material, client_random);
  Append(material, server_random);
  return material;
}

template <size_t N>
std::array<uint8_t, N> Expand(ByteView key, std::string_view fixed, std::string_view label) {
  const std::string info = std::string(fixed) + std::string(label);
  std::array<uint8_t, N> out;
  CopyBytes(out, crypto::HkdfExpand(crypto::Hash::kSha256, key, AsBytes(info), N));
  return out;
}

std::array<uint8_t, kRecordHeaderSize> HeaderOf(uint8_t type, std::array<uint8_t, 2> version,
                                                size_t size) {
  return {type, version[0], version[1], static_cast<uint8_t>(size >> 8),
          static_cast<uint8_t>(size)};
}

std::array<uint8_t, 12> NonceFor(const std::array<uint8_t, 12>& mask, uint64_t counter) {
  std::array<uint8_t, 12> nonce = mask;
  for (size_t i = 0; i < 8; ++i) nonce[4 + i] ^= static_cast<uint8_t>(counter >> (8 * i));
  return nonce;
}

}  // namespace

Duration TimeSpec::Draw() const {
  uint64_t nanoseconds = base_nanoseconds;
  if (uniform_random_multiplier_nanoseconds != 0) {
    nanoseconds += platform::RandomBelow(uniform_random_multiplier_nanoseconds);
  }
  return Duration(static_cast<int64_t>(nanoseconds));
}

void TimeSpec::Describe(FieldTable<TimeSpec>& field) {
  field("base-nanoseconds", &TimeSpec::base_nanoseconds);
  field("uniform-random-multiplier-nanoseconds", &TimeSpec::uniform_random_multiplier_nanoseconds);
}

void TransportLayerPadding::Describe(FieldTable<TransportLayerPadding>& field) {
  field("enabled", &TransportLayerPadding::enabled);
}

void ConnectionEnrolment::Describe(FieldTable<ConnectionEnrolment>& field) {
  field("primary-ingress-outbound", &ConnectionEnrolment::primary_ingress_outbound);
  field("primary-egress-outbound", &ConnectionEnrolment::primary_egress_outbound);
}

Result<PrimaryKey> DecodePrimaryKey(std::string_view text) {
  if (text.empty()) return Fail("missing tlsmirror primary key");
  const Result<Bytes> key = Base64Decode(text, Base64::kStandard);
  PrimaryKey primary;
  if (!key || key->size() != primary.size()) {
    return Fail("tlsmirror primary key must be standard base64 and decode to 32 bytes");
  }
  CopyBytes(primary, *key);
  return primary;
}

RecordKeys DeriveEncryptionKey(const PrimaryKey& primary, std::string_view label,
                               ByteView client_random, ByteView server_random) {
  const Bytes material = Material(primary, client_random, server_random);
  return {Expand<16>(material, kEncryptionLabel, label),
          Expand<12>(material, kNonceMaskLabel, label)};
}

std::array<uint8_t, 16> DeriveSecondaryKey(const PrimaryKey& primary, std::string_view label) {
  return Expand<16>(primary, kSecondaryLabel, label);
}

Encryptor::Encryptor(const RecordKeys& keys)
    : aead_(crypto::Aead::New(crypto::AeadKind::kAesGcm, keys.key).value()),
      mask_(keys.nonce_mask) {}

void Encryptor::Seal(MutableBytes out, crypto::Pieces plain) {
  aead_.SealPieces(out, NonceFor(mask_, next_++), plain);
}

Decryptor::Decryptor(const RecordKeys& keys)
    : aead_(crypto::Aead::New(crypto::AeadKind::kAesGcm, keys.key).value()),
      mask_(keys.nonce_mask) {}

std::optional<Buffer> Decryptor::Open(ByteView sealed) {
  if (sealed.size() < kTagSize) return std::nullopt;
  Buffer plain(sealed.size() - kTagSize);
  if (!aead_.Open(plain, NonceFor(mask_, next_), sealed)) return std::nullopt;
  ++next_;
  return plain;
}

crypto::KeyStream NewSequenceWatermark(const PrimaryKey& primary, std::string_view label,
                                       ByteView client_random, ByteView server_random) {
  const Bytes material = Material(primary, client_random, server_random);
  const auto key = Expand<32>(material, kWatermarkKeyLabel, label);
  const auto nonce = Expand<24>(material, kWatermarkNonceLabel, label);
  return crypto::KeyStream::New(crypto::KeyStreamKind::kChaCha20, crypto::Direction::kEncrypt, key,
                                nonce)
      .value();
}

Result<RecordView> PeekRecord(BufferedConn& in, Bytes& raw) {
  raw.clear();
  const Result<MutableBytes> header = in.Peek(kRecordHeaderSize);
  if (!header) {
    Append(raw, in.PeekBuffered());
    in.Discard(raw.size());
    return Fail(header.error());
  }
  const size_t length = LoadBigEndian<uint16_t>(header->subspan(3));
  if (length > kMaxCarrierRecordBody) {
    Append(raw, header->first(kRecordHeaderSize));
    in.Discard(kRecordHeaderSize);
    return Fail("tlsmirror: tls record is too large");
  }
  const Result<MutableBytes> whole = in.Peek(kRecordHeaderSize + length);
  if (!whole) {
    Append(raw, in.PeekBuffered());
    in.Discard(raw.size());
    return Fail(whole.error());
  }
  return RecordView{(*whole)[0], {(*whole)[1], (*whole)[2]}, whole->subspan(kRecordHeaderSize)};
}

std::array<uint8_t, kRecordHeaderSize> RecordView::Header() const {
  return HeaderOf(type, version, fragment.size());
}

Bytes RecordView::Wire() const {
  Bytes wire = ToBytes(Header());
  Append(wire, fragment);
  return wire;
}

Status WriteRecords(Stream& out, std::span<const Record> records) {
  std::vector<std::array<uint8_t, kRecordHeaderSize>> headers;
  std::vector<ByteView> parts;
  headers.reserve(records.size());
  parts.reserve(2 * records.size());
  for (const Record& record : records) {
    if (record.fragment.size() > kMaxCarrierRecordBody) {
      return Fail("tlsmirror: tls record is too large");
    }
    parts.push_back(
        headers.emplace_back(HeaderOf(record.type, record.version, record.fragment.size())));
    parts.push_back(record.fragment);
  }
  return out.WriteParts(parts);
}

}  // namespace kestrune::tlsmirror
