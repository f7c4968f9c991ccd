#include "core/Corvane/transport/shadowsocks/aead_cipher.h"

#include "core/Corvane/transport/shadowsocks/chunk_stream.h"
#include "platform/random.h"

namespace kestrune::shadowsocks {
namespace {

constexpr size_t kMaxPayload = 0x3fff;

class AeadCipher final : public Cipher, public std::enable_shared_from_this<AeadCipher> {
 public:
  AeadCipher(crypto::AeadKind kind, crypto::Secret key) : kind_(kind), key_(std::move(key)) {}

  size_t salt_size() const { return key_.size(); }

  Result<CountingAead> ForSalt(ByteView salt) const {
    const crypto::Secret subkey =
        crypto::Hkdf(crypto::Hash::kSha1, key_, salt, AsBytes("ss-subkey"), key_.size());
    crypto::Aead aead = TRY(crypto::Aead::New(kind_, subkey));
    return CountingAead(std::move(aead));
  }

  Result<CountingAead> AddSalt(Buffer& out) const {
    const MutableBytes salt = out.Extend(salt_size());
    platform::FillRandom(salt);
    return ForSalt(salt);
  }

  StreamPtr StreamConn(StreamPtr conn) const override;

  Result<Buffer> Pack(crypto::Pieces plaintext) const override {
    Buffer datagram;
    TRY(AddSalt(datagram)).SealOnto(datagram, plaintext);
    return datagram;
  }

  Result<Buffer> Unpack(Buffer datagram) const override {
    if (datagram.size() < salt_size() + kTagSize) return Fail(kErrShortPacket);
    CountingAead opener = TRY(ForSalt(datagram.view().first(salt_size())));
    datagram.Advance(salt_size());
    datagram.Truncate(TRY(opener.Open(datagram, datagram)).size());
    return datagram;
  }

  bool Authenticates() const override { return true; }

 private:
  const crypto::AeadKind kind_;
  const crypto::Secret key_;
};

class AeadStream final : public ChunkStream {
 public:
  AeadStream(StreamPtr inner, std::shared_ptr<const AeadCipher> cipher)
      : ChunkStream(std::move(inner), kMaxPayload), cipher_(std::move(cipher)) {}

 private:
  Result<ChunkHeader> ReadOpening() override {
    if (!opener_) {
      const ByteView salt = TRY(Need(cipher_->salt_size()));
      opener_ = TRY(cipher_->ForSalt(salt));
      Expect(salt.size());
    }
    return ReadLength(0);
  }

  Status WriteOpening(Buffer& out, ByteView&) override {
    sealer_ = TRY(cipher_->AddSalt(out));
    return {};
  }

  Status CheckLength(size_t& length) const override {
    length &= kMaxPayload;
    return length == 0 ? Fail(kErrZeroChunk) : Status();
  }

  const std::shared_ptr<const AeadCipher> cipher_;
};

StreamPtr AeadCipher::StreamConn(StreamPtr conn) const {
  return std::make_shared<AeadStream>(std::move(conn), shared_from_this());
}

}  // namespace

CipherPtr NewAeadCipher(crypto::AeadKind kind, crypto::Secret key) {
  return std::make_shared<AeadCipher>(kind, std::move(key));
}

}  // namespace kestrune::shadowsocks
