#include "core/wire/restls/auth.h"

#include "core/wire/crypto/blake3.h"
#include "core/wire/crypto/secret.h"
#include "core/wire/tls/cipher_suite.h"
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
  std::array<uint8_t, 32> out;
  crypto::Blake3Keyed(key, std::span<const ByteView>(parts.begin(), parts.size()), out);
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

namespace {

struct Slot {
  size_t offset;
  size_t size;
};

std::optional<Slot> CurveSlot(uint16_t group, bool with_ticket) {
  for (size_t i = 0; i < std::size(kTls12Groups); ++i) {
    if (kTls12Groups[i] != group) continue;
    if (with_ticket) return Slot{i * 8, 8};
    return i < 2 ? Slot{i * 11, 11} : Slot{22, 10};
  }
  return std::nullopt;
}

}  // namespace

void PutCurveTags(const Key& key, MutableBytes session_id, std::span<const CurveKey> keys,
                  ByteView ticket) {
  const bool with_ticket = !ticket.empty();
  for (const CurveKey& curve : keys) {
    const std::optional<Slot> slot = CurveSlot(curve.group, with_ticket);
    if (!slot) continue;
    CopyBytes(session_id.subspan(slot->offset, slot->size),
              ByteView(Hash(key, {curve.public_key})).first(slot->size));
  }
  if (with_ticket) CopyBytes(session_id.subspan(24, 8), ByteView(Hash(key, {ticket})).first(8));
}

bool HasCurveTag(const Key& key, ByteView session_id, CurveKey ours, bool with_ticket) {
  const std::optional<Slot> slot = CurveSlot(ours.group, with_ticket);
  if (!slot || session_id.size() != 32) return false;
  return crypto::ConstantTimeEqual(session_id.subspan(slot->offset, slot->size),
                                   ByteView(Hash(key, {ours.public_key})).first(slot->size));
}

std::array<uint8_t, 16> ServerProof(const Key& key, ByteView server_random) {
  std::array<uint8_t, 16> proof;
  CopyBytes(proof, Hash(key, {server_random}));
  return proof;
}

bool IsTls12Gcm(uint16_t suite) {
  const tls::CipherSuite* found = tls::FindCipherSuite(tls::kVersionTls12, suite);
  return found != nullptr && found->explicit_nonce_size() != 0;
}

RecordAuth::RecordAuth(const Key& key, ByteView server_random, Direction direction) : key_(key) {
  ByteWriter prefix;
  prefix.Put(server_random)
      .Put(direction == Direction::kClientToServer ? "client-to-server" : "server-to-client")
      .U64(0);
  prefix_ = prefix.Take();
}

ByteView RecordAuth::Prefix() {
  StoreBigEndian<uint64_t>(MutableBytes(prefix_).last(8), counter_);
  return prefix_;
}

std::array<uint8_t, 4> RecordAuth::Mask(ByteView first_bytes) {
  std::array<uint8_t, 4> mask;
  CopyBytes(mask, Hash(key_, {Prefix(), first_bytes}));
  return mask;
}

std::array<uint8_t, 32> RecordAuth::Authenticate(ByteView header, ByteView masked,
                                                 std::span<const ByteView> body) {
  parts_.assign({Prefix(), first_extra_, header, masked});
  parts_.insert(parts_.end(), body.begin(), body.end());
  std::array<uint8_t, 32> auth;
  crypto::Blake3Keyed(key_, parts_, auth);
  return auth;
}

size_t RecordAuth::SealHead(std::span<const ByteView> body, size_t data_size, uint16_t command,
                            Head& head) {
  size_t body_size = 0;
  std::array<uint8_t, 32> first_bytes;
  for (const ByteView part : body) {
    if (body_size < first_bytes.size()) {
      CopyBytes(MutableBytes(first_bytes).subspan(body_size), part);
    }
    body_size += part.size();
  }
  const size_t header_size = kHeaderSize + nonce_size_;
  const MutableBytes out = MutableBytes(head).first(header_size + kRestlsHeaderSize);
  out[0] = 0x17;
  out[1] = 0x03;
  out[2] = 0x03;
  StoreBigEndian<uint16_t>(out.subspan(3), out.size() - kHeaderSize + body_size);
  if (nonce_size_ != 0) StoreBigEndian<uint64_t>(out.subspan(5), counter_ + 1);

  const std::array<uint8_t, 4> mask =
      Mask(ByteView(first_bytes).first(std::min(first_bytes.size(), body_size)));
  const MutableBytes masked = out.subspan(header_size + kAuthSize, 4);
  StoreBigEndian<uint16_t>(masked, data_size ^ LoadBigEndian<uint16_t>(mask));
  StoreBigEndian<uint16_t>(masked.subspan(2),
                           command ^ LoadBigEndian<uint16_t>(ByteView(mask).subspan(2)));
  const std::array<uint8_t, 32> auth = Authenticate(out.first(header_size), masked, body);
  CopyBytes(out.subspan(header_size, kAuthSize), ByteView(auth).first(kAuthSize));
  first_extra_.clear();
  ++counter_;
  return out.size();
}

Bytes RecordAuth::Seal(ByteView data, uint16_t command, size_t padding) {
  Bytes filler(padding);
  platform::FillRandom(filler);
  const std::array<ByteView, 2> body = {data, filler};
  Head head;
  const size_t head_size = SealHead(body, data.size(), command, head);
  Bytes record(head.begin(), head.begin() + head_size);
  Append(record, data);
  Append(record, filler);
  return record;
}

std::optional<RecordAuth::Opened> RecordAuth::Open(ByteView record) {
  const size_t header_size = kHeaderSize + nonce_size_;
  if (record.size() < header_size + kRestlsHeaderSize || record[0] != 0x17) return std::nullopt;
  if (nonce_size_ != 0 && LoadBigEndian<uint64_t>(record.subspan(5)) != counter_ + 1) {
    return std::nullopt;
  }
  const ByteView masked = record.subspan(header_size + kAuthSize, 4);
  const ByteView body = record.subspan(header_size + kRestlsHeaderSize);
  const std::array<uint8_t, 32> auth = Authenticate(record.first(header_size), masked, {&body, 1});
  uint8_t difference = 0;
  for (size_t i = 0; i < kAuthSize; ++i) difference |= auth[i] ^ record[header_size + i];
  if (difference != 0) return std::nullopt;
  const std::array<uint8_t, 4> mask = Mask(body.first(std::min<size_t>(32, body.size())));
  const size_t length = LoadBigEndian<uint16_t>(masked) ^ LoadBigEndian<uint16_t>(mask);
  const uint16_t command = LoadBigEndian<uint16_t>(masked.subspan(2)) ^
                           LoadBigEndian<uint16_t>(ByteView(mask).subspan(2));
  if (length > body.size()) return std::nullopt;
  first_extra_.clear();
  ++counter_;
  return Opened{body.first(length), command};
}

}  // namespace kestrune::restls
