#include "core/wire/restls/auth.h"

#include "core/wire/crypto/blake3.h"
#include "core/wire/tls/extensions.h"
#include "platform/random.h"

namespace kestrune::restls {
namespace {

constexpr uint16_t kPreSharedKey = 0x0029;

}  // namespace

Key DeriveKey(std::string_view password) {
  Key key;
  crypto::Blake3DeriveKey("restls-traffic-key", AsBytes(password), key);
  return key;
}

std::array<uint8_t, 32> Hash(const Key& key, std::initializer_list<ByteView> parts) {
  Bytes joined;
  for (const ByteView part : parts) Append(joined, part);
  std::array<uint8_t, 32> out;
  crypto::Blake3Keyed(key, joined, out);
  return out;
}

std::array<uint8_t, 16> SessionIdTag(const Key& key, const tls::ClientHello& hello) {
  ByteWriter shares;
  for (const tls::KeyShareEntry& entry : hello.Shares()) shares.U16(entry.group).Put(entry.key);
  Bytes identities;
  if (const Bytes* psk = hello.extensions.Find(kPreSharedKey)) {
    ByteReader reader(*psk);
    if (Result<ByteView> list = reader.Prefixed(2)) {
      ByteReader entries(*list);
      while (!entries.empty()) {
        const Result<ByteView> identity = entries.Prefixed(2);
        if (!identity || !entries.Skip(4)) break;
        Append(identities, *identity);
      }
    }
  }
  std::array<uint8_t, 16> tag;
  CopyBytes(tag, Hash(key, {shares.view(), identities}));
  return tag;
}

std::array<uint8_t, 16> ServerProof(const Key& key, ByteView server_random) {
  std::array<uint8_t, 16> proof;
  CopyBytes(proof, Hash(key, {server_random}));
  return proof;
}

RecordAuth::RecordAuth(const Key& key, ByteView server_random, Direction direction)
    : key_(key),
      random_(server_random.begin(), server_random.end()),
      label_(direction == Direction::kClientToServer ? "client-to-server" : "server-to-client") {}

Bytes RecordAuth::Prefix() const {
  ByteWriter prefix;
  prefix.Put(random_).Put(label_).U64(counter_);
  return prefix.Take();
}

std::array<uint8_t, 4> RecordAuth::Mask(ByteView prefix, ByteView body) const {
  std::array<uint8_t, 4> mask;
  CopyBytes(mask, Hash(key_, {prefix, body.first(std::min<size_t>(32, body.size()))}));
  return mask;
}

Bytes RecordAuth::Seal(ByteView data, uint16_t command, size_t padding) {
  const size_t length = kRestlsHeaderSize + data.size() + padding;
  Bytes record(kHeaderSize + length);
  record[0] = 0x17;
  record[1] = 0x03;
  record[2] = 0x03;
  StoreBigEndian<uint16_t>(MutableBytes(record).subspan(3), length);
  const MutableBytes body = MutableBytes(record).subspan(kHeaderSize + kRestlsHeaderSize);
  CopyBytes(body, data);
  platform::FillRandom(body.subspan(data.size()));

  const Bytes prefix = Prefix();
  const std::array<uint8_t, 4> mask = Mask(prefix, body);
  const MutableBytes masked = MutableBytes(record).subspan(kHeaderSize + kAuthSize, 4);
  StoreBigEndian<uint16_t>(masked, data.size() ^ LoadBigEndian<uint16_t>(mask));
  StoreBigEndian<uint16_t>(masked.subspan(2),
                           command ^ LoadBigEndian<uint16_t>(ByteView(mask).subspan(2)));
  const std::array<uint8_t, 32> auth =
      Hash(key_, {prefix, first_extra_, ByteView(record).first(kHeaderSize), masked, body});
  CopyBytes(MutableBytes(record).subspan(kHeaderSize, kAuthSize), ByteView(auth).first(kAuthSize));
  first_extra_.clear();
  ++counter_;
  return record;
}

std::optional<RecordAuth::Opened> RecordAuth::Open(ByteView record) {
  if (record.size() < kHeaderSize + kRestlsHeaderSize || record[0] != 0x17) return std::nullopt;
  const ByteView masked = record.subspan(kHeaderSize + kAuthSize, 4);
  const ByteView body = record.subspan(kHeaderSize + kRestlsHeaderSize);
  const Bytes prefix = Prefix();
  const std::array<uint8_t, 32> auth =
      Hash(key_, {prefix, first_extra_, record.first(kHeaderSize), masked, body});
  uint8_t difference = 0;
  for (size_t i = 0; i < kAuthSize; ++i) difference |= auth[i] ^ record[kHeaderSize + i];
  if (difference != 0) return std::nullopt;
  const std::array<uint8_t, 4> mask = Mask(prefix, body);
  const size_t length = LoadBigEndian<uint16_t>(masked) ^ LoadBigEndian<uint16_t>(mask);
  const uint16_t command = LoadBigEndian<uint16_t>(masked.subspan(2)) ^
                           LoadBigEndian<uint16_t>(ByteView(mask).subspan(2));
  if (length > body.size()) return std::nullopt;
  first_extra_.clear();
  ++counter_;
  return Opened{body.first(length), command};
}

}  // namespace kestrune::restls
