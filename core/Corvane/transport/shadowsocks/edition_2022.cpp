/*
 * Builds a 2022 method from its name and password: the name picks a table row, the password
 * becomes a chain of keys, and one object then serves both the client and the server role. The
 * stream and datagram work is handed to functions that share the same unchanging keys. The method
 * itself owns what a server must remember between calls, the salts already used and the flows by
 * session. Key derivation, key hashes and stamps are common to streams and datagrams.
 */
#include "core/Corvane/transport/shadowsocks/edition_2022.h"

#include "base/encoding.h"
#include "base/text.h"
#include "core/Corvane/ntp/ntp.h"
#include "core/wire/crypto/blake3.h"

namespace kestrune::shadowsocks {
namespace edition_2022 {
namespace {

using enum crypto::AeadKind;

// In seconds, to either side: at a local time of 1000, stamps from 970 to 1030 pass.
constexpr int64_t kMaxClockSkew = 30;
// A stamp passes for twice the skew, and for the second that it is rounded down by.
constexpr Duration kSaltMemory = 61s;
constexpr std::chrono::seconds kFlowTimeout = 300s;

struct Row {
  std::string_view name;
  crypto::AeadKind kind;
  size_t key_size;
};
constexpr Row kMethods[] = {
    {"2022-blake3-aes-128-gcm", kAesGcm, 16},
    {"2022-blake3-aes-256-gcm", kAesGcm, 32},
    {"2022-blake3-aes-128-ccm", kAesCcm, 16},
    {"2022-blake3-aes-256-ccm", kAesCcm, 32},
    {"2022-blake3-chacha20-poly1305", kChaCha20Poly1305, 32},
    {"2022-blake3-chacha8-poly1305", kChaCha8Poly1305, 32},
};

// Each part between colons must decode to exactly the row's key size. "A:B" gives the chain A, B,
// of which user() returns B, so the order of the keys matters.
Result<KeysPtr> ParseKeys(const Row& row, std::string_view password) {
  if (password.empty()) return Fail("missing password");
  auto keys = std::make_shared<Keys>(Keys{row.kind});
  for (const std::string_view text : Split(password, ":")) {
    const Result<Bytes> key = Base64Decode(text);
    if (!key || key->size() != row.key_size) {
      return Fail("bad key: need {} bytes in base64", row.key_size);
    }
    keys->chain.push_back(crypto::ToSecret(*key));
  }
  // Identity headers are single AES blocks, and the ChaCha datagram layout has no place for them.
  if (keys->chain.size() > 1 && !keys->UsesAes()) return Fail("{} takes only one key", row.name);
  return keys;
}

class Method2022 final : public Method {
 public:
  explicit Method2022(KeysPtr keys) : keys_(std::move(keys)) {}

  Result<StreamPtr> DialConn(StreamPtr conn, const NetAddr& destination) override {
    return DialStream(keys_, std::move(conn), destination);
  }
  Result<std::unique_ptr<PacketCodec>> NewPacketCodec() override { return NewClientCodec(keys_); }

  // AcceptStream and AcceptDatagram use the user's key and expect no identity headers, so a longer
  // chain suits a client alone.
  Status CheckServable() const override {
    if (keys_->chain.size() > 1) return Fail("a server takes only one key");
    return {};
  }
  Result<Request> AcceptConn(StreamPtr conn) override {
    return AcceptStream(keys_, std::move(conn), salts_);
  }
  Result<PacketRequest> AcceptPacket(Buffer datagram) override {
    return AcceptDatagram(keys_, std::move(datagram), flows_);
  }

 private:
  const KeysPtr keys_;
  // Shared by the method's connections, so that a salt repeated on another connection is noticed
  // too.
  ReplayFilter salts_{kSaltMemory};
  ServerFlows flows_{{.age = kFlowTimeout, .update_age_on_get = true}};
};

}  // namespace

// The salt is a stream's salt or the 8 bytes of a datagram session's id. Both ends must append it
// behind the key to reach the same subkey.
Result<crypto::Aead> Keys::Session(ByteView salt) const {
  crypto::Secret material = user();
  material.insert(material.end(), salt.begin(), salt.end());
  crypto::Secret subkey(size());
  crypto::Blake3DeriveKey("shadowsocks 2022 session subkey", material, subkey);
  return crypto::Aead::New(kind, subkey);
}

std::array<uint8_t, 16> Keys::NextKeyHash(size_t index) const {
  std::array<uint8_t, 16> hash;
  crypto::Blake3(chain[index + 1], hash);
  return hash;
}

void WriteStamp(ByteWriter& out, MessageType type) { out.U8(type).U64(ntp::UnixSeconds()); }

Status CheckStamp(ByteReader& in, MessageType type) {
  if (TRY(in.U8()) != type) return Fail("bad header type");
  const int64_t time = TRY(in.U64());
  const int64_t now = ntp::UnixSeconds();
  if (time < now - kMaxClockSkew || time > now + kMaxClockSkew) return Fail("bad timestamp");
  return {};
}

}  // namespace edition_2022

Result<MethodPtr> NewMethod2022(std::string_view name, std::string_view password) {
  for (const auto& row : edition_2022::kMethods) {
    if (row.name != name) continue;
    edition_2022::KeysPtr keys = TRY(edition_2022::ParseKeys(row, password));
    return std::make_shared<edition_2022::Method2022>(std::move(keys));
  }
  return Fail(kErrCipherNotSupported);
}

}  // namespace kestrune::shadowsocks
