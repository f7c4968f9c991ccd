// auth_chain_a and auth_chain_b: every packet's HMAC-MD5 keys the next one's length mask and
// padding, the payload runs under RC4, and the padding lies around the data at a drawn position.
// The two differ in how long the padding is: b draws it from two lists that the key gives.
#include <algorithm>

#include "base/encoding.h"
#include "core/Corvane/transport/shadowsocks/cipher.h"
#include "core/Corvane/transport/ssr/auth.h"
#include "core/Corvane/transport/ssr/tools.h"
#include "core/runtime/stream_layer.h"
#include "core/wire/crypto/digest.h"
#include "core/wire/crypto/key_stream.h"
#include "platform/random.h"

namespace kestrune::ssr {
namespace {

using crypto::Hash;
using crypto::KeyStream;
using Hash16 = std::array<uint8_t, 16>;

constexpr size_t kMaxChunk = 2800;
constexpr size_t kMaxPacket = 4095;
constexpr uint64_t kPositionModulus = 8589934609;

Hash16 HmacMd5(ByteView key, ByteView data) {
  const Bytes mac = crypto::Hmac(Hash::kMd5, key, {data});
  Hash16 hash;
  CopyBytes(hash, mac);
  return hash;
}

KeyStream Rc4(ByteView user_key, ByteView hash, crypto::Direction direction) {
  const crypto::Secret key = shadowsocks::Kdf(Base64Encode(user_key) + Base64Encode(hash), 16);
  return KeyStream::New(crypto::KeyStreamKind::kRc4, direction, key, {}).value();
}

uint16_t Mask(const Hash16& hash) { return LoadLittleEndian<uint16_t>(ByteView(hash).subspan(14)); }

uint64_t PlainPadding(size_t size, XorShift128Plus& random) {
  const uint64_t draw = random.Next();
  if (size > 1300) return draw % 31;
  if (size > 900) return draw % 127;
  if (size > 400) return draw % 521;
  return draw % 1021;
}

// The padding rules of both variants; `b` holds the lists of auth_chain_b.
struct Padding {
  std::vector<uint64_t> sizes;
  std::vector<uint64_t> more_sizes;
  bool b = false;
  uint64_t overhead = 0;

  size_t Of(size_t size, const Hash16& hash, XorShift128Plus& random) const {
    if (b ? size >= 1440 : size > 1440) return 0;
    random.InitFromBinAndLength(hash, size);
    if (!b) return PlainPadding(size, random);
    const uint64_t wanted = size + overhead;
    const auto first = [&](const std::vector<uint64_t>& list) {
      return static_cast<uint64_t>(std::lower_bound(list.begin(), list.end(), wanted) -
                                   list.begin());
    };
    const uint64_t p = first(sizes) + random.Next() % sizes.size();
    if (p < sizes.size()) return sizes[p] - wanted;
    const uint64_t q0 = first(more_sizes);
    const uint64_t q = q0 + random.Next() % more_sizes.size();
    if (q < more_sizes.size()) return more_sizes[q] - wanted;
    if (q < q0 + more_sizes.size() - 1) return 0;
    return PlainPadding(size, random);
  }
};

Padding ListsOf(ByteView key, uint64_t overhead) {
  XorShift128Plus random;
  random.InitFromBin(key);
  const auto list = [&](uint64_t count) {
    std::vector<uint64_t> sizes(count);
    for (uint64_t& size : sizes) size = random.Next() % 2340 % 2040 % 1440;
    std::sort(sizes.begin(), sizes.end());
    return sizes;
  };
  Padding padding{.b = true, .overhead = overhead};
  padding.sizes = list(random.Next() % 8 + 4);
  padding.more_sizes = list(random.Next() % 16 + 8);
  return padding;
}

struct Settings {
  ProtocolBase base;
  std::string_view salt;  // also the name
  UserData user;
  Padding padding;
};

class AuthChainConn final : public KeyedAuthConn<Settings> {
 public:
  using KeyedAuthConn::KeyedAuthConn;

 private:
  const Bytes& user_key() const { return settings_->user.user_key; }

  Status Encode(ByteWriter& out, ByteView data) override {
    if (!sent_header_) {
      const size_t head = GetDataLength(data);
      TRY(PutAuthHeader(out));
      sent_header_ = true;
      PutPacket(out, data.first(head));
      data = data.subspan(head);
    }
    while (!data.empty()) {
      const ByteView chunk = data.first(std::min(data.size(), kMaxChunk));
      PutPacket(out, chunk);
      data = data.subspan(chunk.size());
    }
    return {};
  }

  Status PutAuthHeader(ByteWriter& out) {
    const auto random = platform::RandomArray<4>();
    client_hash_ = HmacMd5(request_key_, random);
    encrypter_ = Rc4(user_key(), client_hash_, crypto::Direction::kEncrypt);
    decrypter_ = Rc4(user_key(), client_hash_, crypto::Direction::kDecrypt);
    ByteWriter named;
    std::array<uint8_t, 4> user_id;
    StoreLittleEndian<uint32_t>(user_id,
                                LoadLittleEndian<uint32_t>(settings_->user.user_id) ^
                                    LoadLittleEndian<uint32_t>(ByteView(client_hash_).subspan(8)));
    named.Put(user_id);
    TRY(PutEncryptedData(named, identity_, user_key(), settings_->salt,
                         static_cast<uint16_t>(settings_->base.overhead), 0));
    server_hash_ = HmacMd5(user_key(), named.view());
    out.Put(random).Put(ByteView(client_hash_).first(8)).Put(named.view());
    out.Put(ByteView(server_hash_).first(4));
    return {};
  }

  void PutPacket(ByteWriter& out, ByteView data) {
    ByteWriter packet;
    std::array<uint8_t, 2> length;
    StoreLittleEndian<uint16_t>(length, static_cast<uint16_t>(data.size() ^ Mask(client_hash_)));
    packet.Put(length);
    const size_t padding = settings_->padding.Of(data.size(), client_hash_, random_client_);
    Bytes sealed = ToBytes(data);
    encrypter_->Apply(sealed);
    if (data.empty()) {
      packet.Put(platform::RandomBytes(padding));
    } else if (padding < 1) {
      packet.Put(sealed);
    } else {
      const size_t before = random_client_.Next() % kPositionModulus % padding;
      packet.Put(platform::RandomBytes(before)).Put(sealed);
      packet.Put(platform::RandomBytes(padding - before));
    }
    client_hash_ = HmacMd5(KeyWithCount(user_key(), send_count_++), packet.view());
    packet.Put(ByteView(client_hash_).first(2));
    out.Put(packet.view());
  }

  Result<size_t> NextFrame(MutableBytes) override {
    if (!decrypter_) return Fail("auth_chain decode data before the request");
    const size_t size = LoadLittleEndian<uint16_t>(TRY(Need(2))) ^ Mask(server_hash_);
    const size_t padding = settings_->padding.Of(size, server_hash_, random_server_);
    if (size + padding > kMaxPacket) return Fail("auth_chain decode data wrong length");
    const MutableBytes packet = TRY(Need(size + padding + 4));
    const Hash16 mac =
        HmacMd5(KeyWithCount(user_key(), receive_count_), packet.first(size + padding + 2));
    if (!crypto::ConstantTimeEqual(ByteView(mac).first(2), packet.subspan(size + padding + 2, 2))) {
      return Fail("auth_chain decode data wrong checksum");
    }
    // The server's first packet begins with two bytes that are not payload.
    const size_t skip = receive_count_ == 1 ? 2 : 0;
    if (size < skip) return Fail("auth_chain decode data wrong length");
    server_hash_ = mac;
    const size_t before =
        size > 0 && padding > 0 ? random_server_.Next() % kPositionModulus % padding : 0;
    decrypter_->Apply(packet.subspan(2 + before, size));
    ++receive_count_;
    Expect(2 + before + skip, size - skip, padding - before + 2);
    return 0;
  }

  bool sent_header_ = false;
  // Set by the first write, which the adapter makes before anything is read.
  Hash16 client_hash_{};
  Hash16 server_hash_{};
  std::optional<KeyStream> encrypter_;
  std::optional<KeyStream> decrypter_;
  XorShift128Plus random_client_;
  XorShift128Plus random_server_;
  uint32_t send_count_ = 1;
  uint32_t receive_count_ = 1;
};

// Each datagram under RC4 keyed on a random salt, which travels with the user at its end.
class AuthChainPacketConn final : public KeyedAuthPacketConn<Settings> {
 public:
  using KeyedAuthPacketConn::KeyedAuthPacketConn;

  Result<Packet> ReadPacket() override {
    while (true) {
      Packet packet = TRY(inner_->ReadPacket());
      // Forged or damaged datagrams are dropped, as the cipher beneath drops its own.
      if (Open(packet.data)) return packet;
    }
  }

  Status WriteTo(ByteView payload, const NetAddr& to) override {
    const auto salt = platform::RandomArray<3>();
    const Hash16 hash = HmacMd5(settings_->base.key, salt);
    XorShift128Plus random;
    random.InitFromBin(hash);
    const size_t padding = random.Next() % 127;
    Bytes sealed = ToBytes(payload);
    Rc4(user_key(), hash, crypto::Direction::kEncrypt).Apply(sealed);
    ByteWriter datagram;
    datagram.Put(sealed).Put(platform::RandomBytes(padding)).Put(salt);
    std::array<uint8_t, 4> user_id;
    StoreLittleEndian<uint32_t>(user_id, LoadLittleEndian<uint32_t>(settings_->user.user_id) ^
                                             LoadLittleEndian<uint32_t>(hash));
    datagram.Put(user_id);
    datagram.U8(HmacMd5(user_key(), datagram.view())[0]);
    return inner_->WriteTo(datagram.view(), to);
  }

 private:
  const Bytes& user_key() const { return settings_->user.user_key; }

  bool Open(Buffer& datagram) const {
    if (datagram.size() < 9) return false;
    const ByteView signed_part = datagram.view().first(datagram.size() - 1);
    if (HmacMd5(user_key(), signed_part)[0] != datagram.view().back()) return false;
    const Hash16 hash = HmacMd5(settings_->base.key, signed_part.last(7));
    XorShift128Plus random;
    random.InitFromBin(hash);
    const size_t padding = random.Next() % 127;
    if (datagram.size() < padding + 8) return false;
    datagram.Truncate(datagram.size() - padding - 8);
    Rc4(user_key(), hash, crypto::Direction::kDecrypt).Apply(datagram.span());
    return true;
  }
};

Result<ProtocolPtr> NewAuthChain(const ProtocolBase& base, std::string_view name, Padding padding) {
  UserData user = InitUserData(base, name, nullptr);
  return std::make_shared<AuthProtocol<Settings, AuthChainConn, AuthChainPacketConn>>(
      Settings{base, name, std::move(user), std::move(padding)});
}

}  // namespace

Result<ProtocolPtr> NewAuthChainA(const ProtocolBase& base) {
  return NewAuthChain(base, "auth_chain_a", {});
}

Result<ProtocolPtr> NewAuthChainB(const ProtocolBase& base) {
  return NewAuthChain(base, "auth_chain_b", ListsOf(base.key, base.overhead));
}

}  // namespace kestrune::ssr
