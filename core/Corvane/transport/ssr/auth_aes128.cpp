// auth_aes128_md5 and auth_aes128_sha1: a request that names the user in an AES block, then
// packets checked with an HMAC under the user's key and the packet's number. They differ only in
// the hash. Datagrams carry the user and a short HMAC.
#include "core/Corvane/transport/ssr/auth.h"
#include "core/runtime/stream_layer.h"
#include "core/wire/crypto/digest.h"
#include "platform/random.h"

namespace kestrune::ssr {
namespace {

using crypto::Hash;
using platform::RandomBelow;

constexpr size_t kMaxChunk = 8100;
constexpr size_t kMaxPacket = 8191;

struct Variant {
  std::string_view salt;  // also the name
  Hash hash;
};
constexpr Variant kMd5{"auth_aes128_md5", Hash::kMd5};
constexpr Variant kSha1{"auth_aes128_sha1", Hash::kSha1};

// The first `size` bytes of the variant's HMAC.
Bytes Mac(Hash hash, ByteView key, ByteView data, size_t size) {
  Bytes mac = crypto::Hmac(hash, key, {data});
  mac.resize(size);
  return mac;
}

// Fills a packet up to about a TCP segment, unless the write is big.
size_t PaddingOfChunk(size_t chunk, size_t write, int overhead) {
  if (write >= static_cast<size_t>(32768 - overhead)) return 0;
  const int64_t room = 1451 - static_cast<int64_t>(chunk);
  if (room == 0) return 0;
  if (room < 0) return room > -1460 ? RandomBelow(2911 - chunk) : RandomBelow(32);
  return RandomBelow(room);
}

void PutRandData(ByteWriter& out, size_t size) {
  if (size <= 127) {
    out.U8(static_cast<uint8_t>(size + 1));
  } else {
    std::array<uint8_t, 2> length;
    StoreLittleEndian<uint16_t>(length, static_cast<uint16_t>(size + 3));
    out.U8(0xff).Put(length);
  }
  out.Put(platform::RandomBytes(size));
}

struct Settings {
  ProtocolBase base;
  Variant variant;
  UserData user;
};

class AuthAes128Conn final : public KeyedAuthConn<Settings> {
 public:
  using KeyedAuthConn::KeyedAuthConn;

 private:
  Status Encode(ByteWriter& out, ByteView data) override {
    const size_t write = data.size();
    if (!std::exchange(sent_header_, true)) {
      const size_t head = GetDataLength(data);
      if (head > 0) TRY(PutAuthPacket(out, data.first(head)));
      data = data.subspan(head);
    }
    while (!data.empty()) {
      const ByteView chunk = data.first(std::min(data.size(), kMaxChunk));
      PutDataPacket(out, chunk, write);
      data = data.subspan(chunk.size());
    }
    return {};
  }

  Status PutAuthPacket(ByteWriter& out, ByteView head) const {
    const Hash hash = settings_->variant.hash;
    const UserData& user = settings_->user;
    const size_t random = head.size() <= 400 ? RandomBelow(1024) : RandomBelow(512);
    ByteWriter packet;
    packet.U8(static_cast<uint8_t>(platform::FastRandom()));
    packet.Put(Mac(hash, request_key_, packet.view(), 6));
    ByteWriter named;
    named.Put(user.user_id);
    TRY(PutEncryptedData(named, identity_, user.user_key, settings_->variant.salt,
                         static_cast<uint16_t>(head.size() + random + 35),
                         static_cast<uint16_t>(random)));
    packet.Put(named.view()).Put(Mac(hash, request_key_, named.view(), 4));
    packet.Put(platform::RandomBytes(random)).Put(head);
    packet.Put(Mac(hash, user.user_key, packet.view(), 4));
    out.Put(packet.view());
    return {};
  }

  void PutDataPacket(ByteWriter& out, ByteView data, size_t write) {
    const Hash hash = settings_->variant.hash;
    const size_t random = PaddingOfChunk(data.size(), write, settings_->base.overhead);
    const Bytes key = KeyWithCount(settings_->user.user_key, send_count_++);
    ByteWriter packet;
    std::array<uint8_t, 2> length;
    StoreLittleEndian<uint16_t>(
        length, static_cast<uint16_t>(2 + 2 + (random <= 127 ? 1 : 3) + random + data.size() + 4));
    packet.Put(length).Put(Mac(hash, key, length, 2));
    PutRandData(packet, random);
    packet.Put(data);
    packet.Put(Mac(hash, key, packet.view(), 4));
    out.Put(packet.view());
  }

  Result<size_t> NextFrame(MutableBytes) override {
    const Hash hash = settings_->variant.hash;
    const Bytes key = KeyWithCount(settings_->user.user_key, receive_count_);
    const ByteView head = TRY(Need(5));
    if (!crypto::ConstantTimeEqual(Mac(hash, key, head.first(2), 2), head.subspan(2, 2))) {
      return Fail("auth_aes128 decode data wrong mac");
    }
    const size_t size = LoadLittleEndian<uint16_t>(head);
    if (size < 7 || size > kMaxPacket) return Fail("auth_aes128 decode data wrong length");
    const ByteView packet = TRY(Need(size));
    const ByteView body = packet.first(size - 4);
    if (!crypto::ConstantTimeEqual(Mac(hash, key, body, 4), packet.subspan(size - 4))) {
      return Fail("auth_aes128 decode data wrong checksum");
    }
    const size_t start = packet[4] == 0xff ? LoadLittleEndian<uint16_t>(packet.subspan(5)) + 4
                                           : packet[4] + size_t{4};
    if (start > body.size()) return Fail("auth_aes128 decode data wrong length");
    ++receive_count_;
    Expect(start, body.size() - start, 4);
    return 0;
  }

  bool sent_header_ = false;
  uint32_t send_count_ = 1;
  uint32_t receive_count_ = 1;
};

// Datagrams name the user, and the server's answers are checked under the proxy's key.
class AuthAes128PacketConn final : public KeyedAuthPacketConn<Settings> {
 public:
  using KeyedAuthPacketConn::KeyedAuthPacketConn;

  Result<Packet> ReadPacket() override {
    while (true) {
      Packet packet = TRY(inner_->ReadPacket());
      // Forged or damaged datagrams are dropped, as the cipher beneath drops its own.
      if (packet.data.size() < 4) continue;
      const ByteView payload = packet.data.view().first(packet.data.size() - 4);
      if (!crypto::ConstantTimeEqual(Mac(settings_->variant.hash, settings_->base.key, payload, 4),
                                     packet.data.view().last(4))) {
        continue;
      }
      packet.data.Truncate(payload.size());
      return packet;
    }
  }

  Status WriteTo(ByteView payload, const NetAddr& to) override {
    ByteWriter datagram;
    datagram.Put(payload).Put(settings_->user.user_id);
    datagram.Put(Mac(settings_->variant.hash, settings_->user.user_key, datagram.view(), 4));
    return inner_->WriteTo(datagram.view(), to);
  }
};

Bytes Md5Of(std::string_view key) { return crypto::Digest(Hash::kMd5, {AsBytes(key)}); }
Bytes Sha1Of(std::string_view key) { return crypto::Digest(Hash::kSha1, {AsBytes(key)}); }

Result<ProtocolPtr> NewAuthAes128(const ProtocolBase& base, const Variant& variant,
                                  KeyDigest digest) {
  UserData user = InitUserData(base, variant.salt, digest);
  return std::make_shared<AuthProtocol<Settings, AuthAes128Conn, AuthAes128PacketConn>>(
      Settings{base, variant, std::move(user)});
}

}  // namespace

Result<ProtocolPtr> NewAuthAes128Md5(const ProtocolBase& base) {
  return NewAuthAes128(base, kMd5, Md5Of);
}

Result<ProtocolPtr> NewAuthAes128Sha1(const ProtocolBase& base) {
  return NewAuthAes128(base, kSha1, Sha1Of);
}

}  // namespace kestrune::ssr
