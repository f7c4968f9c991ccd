/*
 * Encrypts streams and datagrams by applying a key stream to everything after a random IV. A
 * connection gets a preamble layer that sends our IV and takes the peer's, and above it a layer
 * that applies one key stream per direction, both held in a shared KeyStreams. Datagrams each
 * carry their own IV and need no state between calls.
 */
#include "core/Corvane/transport/shadowsocks/stream_cipher.h"

#include "core/wire/framing/key_stream_layer.h"
#include "core/wire/framing/preamble.h"
#include "platform/random.h"

namespace kestrune::shadowsocks {
namespace {

using crypto::Direction;
using crypto::KeyStream;

class StreamCipher final : public Cipher, public std::enable_shared_from_this<StreamCipher> {
 public:
  StreamCipher(crypto::KeyStreamKind kind, crypto::Secret key, size_t iv_size)
      : kind_(kind), key_(std::move(key)), iv_size_(iv_size) {}

  StreamPtr StreamConn(StreamPtr conn) const override {
    return StreamConnWithWriteIv(std::move(conn)).stream;
  }

  StreamWithIv StreamConnWithWriteIv(StreamPtr conn) const override {
    Bytes iv = platform::RandomBytes(iv_size_);
    auto keys = std::make_shared<KeyStreams>();
    keys->out = ForIv(Direction::kEncrypt, iv);
    // The read key stream does not exist until the peer's IV has come, and the preamble beneath
    // makes sure that happens before any payload is decrypted. The size returned is how much of
    // the input was preamble. Holding `self` keeps the cipher alive as long as the connection.
    const auto read_iv = [self = shared_from_this(), keys](BufferedConn& in) -> Result<size_t> {
      const ByteView peer_iv = TRY(in.Peek(self->iv_size_));
      keys->in = self->ForIv(Direction::kDecrypt, peer_iv);
      return peer_iv.size();
    };
    StreamPtr stream =
        WithKeyStreams(WithPreamble(std::move(conn), {FixedPreamble(iv), read_iv}), keys);
    return {std::move(stream), std::move(iv)};
  }

  Result<Buffer> Pack(crypto::Pieces plaintext) const override {
    Buffer datagram(iv_size_);
    platform::FillRandom(datagram);
    KeyStream stream = ForIv(Direction::kEncrypt, datagram);
    // One key stream runs on across the pieces, so they decrypt as a single joined text.
    for (const ByteView piece : plaintext) stream.Apply(datagram.Extend(piece.size()), piece);
    return datagram;
  }

  Result<Buffer> Unpack(Buffer datagram) const override {
    // A datagram of exactly the IV's size passes and opens as empty.
    if (datagram.size() < iv_size_) return Fail(kErrShortPacket);
    KeyStream stream = ForIv(Direction::kDecrypt, datagram.view().first(iv_size_));
    datagram.Advance(iv_size_);
    stream.Apply(datagram);
    return datagram;
  }

 private:
  // The sizes come from the table of ciphers, so this cannot fail.
  KeyStream ForIv(Direction direction, ByteView iv) const {
    if (kind_ != crypto::KeyStreamKind::kRc4) {
      return KeyStream::New(kind_, direction, key_, iv).value();
    }
    const Bytes key = crypto::Digest(crypto::Hash::kMd5, {key_, iv});
    return KeyStream::New(kind_, direction, key, {}).value();
  }

  const crypto::KeyStreamKind kind_;
  const crypto::Secret key_;
  const size_t iv_size_;
};

}  // namespace

CipherPtr NewStreamCipher(crypto::KeyStreamKind kind, crypto::Secret key, size_t iv_size) {
  return std::make_shared<StreamCipher>(kind, std::move(key), iv_size);
}

}  // namespace kestrune::shadowsocks
