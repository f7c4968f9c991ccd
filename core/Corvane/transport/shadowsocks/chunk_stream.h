// The stream format that both AEAD editions share: after an opening of their own, chunks of a
// sealed length and a sealed payload, under a nonce that counts up.
#pragma once

#include "core/wire/crypto/aead.h"
#include "core/wire/framing/framed_stream.h"

namespace kestrune::shadowsocks {

inline constexpr size_t kTagSize = crypto::Aead::kTagSize;

// One direction's key and counter.
class CountingAead {
 public:
  explicit CountingAead(crypto::Aead aead) : aead_(std::move(aead)) {}

  void SealOnto(Buffer& out, crypto::Pieces plain);
  Result<MutableBytes> Open(MutableBytes out, ByteView sealed);

 private:
  ByteView nonce() const { return ByteView(nonce_).first(aead_.nonce_size()); }
  void Advance();

  crypto::Aead aead_;
  std::array<uint8_t, crypto::Aead::kMaxNonceSize> nonce_{};
};

class ChunkStream : public FramedStream {
 public:
  // An empty write sends the opening if that is due, and no chunk.
  Status Write(ByteView bytes) final;
  // The chunks tell nothing of the stream's end, which the connection beneath tells: a stream that
  // broke lets the peer know so through it.
  void Abort() final { inner_->Abort(); }

 protected:
  // The sealed length and whatever precedes it, and the length of the payload that follows.
  struct ChunkHeader {
    size_t size;
    size_t payload;
  };

  ChunkStream(StreamPtr inner, size_t max_payload)
      : FramedStream(std::move(inner)), max_payload_(max_payload) {}

  // Sets `opener_` from the peer's opening, and reads on up to the first payload.
  virtual Result<ChunkHeader> ReadOpening() = 0;
  // Sets `sealer_` and adds our opening to `out`. It may take some of the first payload along.
  virtual Status WriteOpening(Buffer& out, ByteView& payload) = 0;
  virtual Status CheckLength(size_t&) const { return {}; }

  // Opens the sealed length that lies `offset` bytes ahead.
  Result<ChunkHeader> ReadLength(size_t offset);

  std::optional<CountingAead> opener_;
  std::optional<CountingAead> sealer_;

 private:
  Result<size_t> NextFrame(MutableBytes out) final;

  const size_t max_payload_;
  bool opened_ = false;
  std::optional<ChunkHeader> header_;  // of a chunk that has not all arrived
};

}  // namespace kestrune::shadowsocks
