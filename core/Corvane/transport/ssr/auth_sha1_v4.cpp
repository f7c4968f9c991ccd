// auth_sha1_v4: a request checked with CRC-32 and HMAC-SHA1, then packets checked with CRC-32 and
// Adler-32, padded with random bytes. Datagrams go as they are.
#include "core/Corvane/transport/ssr/auth.h"
#include "core/Corvane/transport/ssr/tools.h"
#include "core/wire/crypto/digest.h"
#include "platform/random.h"

namespace kestrune::ssr {
namespace {

constexpr std::string_view kSalt = "auth_sha1_v4";
constexpr size_t kMaxChunk = 8100;
constexpr size_t kMaxPacket = 8191;

size_t RandDataLength(size_t size) {
  if (size > 1200) return 0;
  return platform::RandomBelow(size > 400 ? 256 : 512);
}

void PutRandData(ByteWriter& out, size_t size) {
  if (size < 128) {
    out.U8(static_cast<uint8_t>(size + 1));
  } else {
    out.U8(0xff).U16(static_cast<uint16_t>(size + 3));
  }
  out.Put(platform::RandomBytes(size));
}

size_t RandPartSize(size_t size) { return size < 128 ? 1 + size : 3 + size; }

class AuthSha1V4Conn final : public AuthConn {
 public:
  AuthSha1V4Conn(StreamPtr conn, std::shared_ptr<const ProtocolBase> base,
                 AuthData::Identity identity, ByteView iv)
      : AuthConn(std::move(conn)), base_(std::move(base)), identity_(identity), iv_(ToBytes(iv)) {}

 private:
  Status Encode(ByteWriter& out, ByteView data) override {
    if (!std::exchange(sent_header_, true)) {
      const size_t head = GetDataLength(data);
      PutAuthPacket(out, data.first(head));
      data = data.subspan(head);
    }
    while (!data.empty()) {
      const ByteView chunk = data.first(std::min(data.size(), kMaxChunk));
      PutDataPacket(out, chunk);
      data = data.subspan(chunk.size());
    }
    return {};
  }

  void PutAuthPacket(ByteWriter& out, ByteView head) const {
    const size_t random = RandDataLength(head.size() + 12);
    ByteWriter packet;
    packet.U16(static_cast<uint16_t>(2 + 4 + RandPartSize(random) + 12 + head.size() + 10));
    const uint32_t check = Crc32(base_->key, Crc32(AsBytes(kSalt), Crc32(packet.view())));
    std::array<uint8_t, 4> crc;
    StoreLittleEndian<uint32_t>(crc, check);
    packet.Put(crc);
    PutRandData(packet, random);
    PutAuthData(packet, identity_);
    packet.Put(head);
    const Bytes mac = crypto::Hmac(crypto::Hash::kSha1, Joined(iv_, base_->key), {packet.view()});
    packet.Put(ByteView(mac).first(10));
    out.Put(packet.view());
  }

  static void PutDataPacket(ByteWriter& out, ByteView data) {
    const size_t random = RandDataLength(data.size());
    ByteWriter packet;
    packet.U16(static_cast<uint16_t>(2 + 2 + RandPartSize(random) + data.size() + 4));
    std::array<uint8_t, 4> check;
    StoreLittleEndian<uint16_t>(check, static_cast<uint16_t>(Crc32(packet.view())));
    packet.Put(ByteView(check).first(2));
    PutRandData(packet, random);
    packet.Put(data);
    StoreLittleEndian<uint32_t>(check, Adler32(packet.view()));
    packet.Put(check);
    out.Put(packet.view());
  }

  Result<size_t> NextFrame(MutableBytes) override {
    const ByteView head = TRY(Need(5));
    if (static_cast<uint16_t>(Crc32(head.first(2))) !=
        LoadLittleEndian<uint16_t>(head.subspan(2))) {
      return Fail("auth_sha1_v4 decode data wrong crc32");
    }
    const size_t size = LoadBigEndian<uint16_t>(head);
    if (size < 7 || size > kMaxPacket) return Fail("auth_sha1_v4 decode data wrong length");
    const ByteView packet = TRY(Need(size));
    const ByteView body = packet.first(size - 4);
    if (Adler32(body) != LoadLittleEndian<uint32_t>(packet.subspan(size - 4))) {
      return Fail("auth_sha1_v4 decode data wrong adler32");
    }
    const size_t start =
        packet[4] == 0xff ? LoadBigEndian<uint16_t>(packet.subspan(5)) + 4 : packet[4] + size_t{4};
    if (start > body.size()) {
      return Fail("auth_sha1_v4 decode data wrong length");
    }
    Expect(start, body.size() - start, 4);
    return 0;
  }

  const std::shared_ptr<const ProtocolBase> base_;
  const AuthData::Identity identity_;
  const Bytes iv_;
  bool sent_header_ = false;
};

}  // namespace

Result<ProtocolPtr> NewAuthSha1V4(const ProtocolBase& base) {
  return std::make_shared<AuthProtocol<ProtocolBase, AuthSha1V4Conn, void>>(base);
}

}  // namespace kestrune::ssr
