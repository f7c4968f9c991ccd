#include "core/Corvane/transport/mieru/sealing_conn.h"

#include "core/Corvane/transport/mieru/segment.h"
#include "core/runtime/buffer.h"
#include "core/runtime/stream_layer.h"
#include "core/wire/crypto/aead.h"
#include "core/wire/crypto/padding.h"

namespace kestrune::mieru {
namespace {

// The sizes of a segment in the clear, above, and sealed, beneath.
size_t PlainSize(const SegmentLengths& lengths) { return kMetadataSize + lengths.payload; }
size_t SealedSize(const SegmentLengths& lengths) {
  return kSealedMetadataSize + lengths.prefix +
         (lengths.payload > 0 ? lengths.payload + kTagSize : 0) + lengths.suffix;
}

class SealingConn final : public StreamLayer {
 public:
  SealingConn(StreamPtr conn, const Key& key, const Nonce& nonce)
      : StreamLayer(std::move(conn)),
        seal_(std::move(*crypto::Aead::New(crypto::AeadKind::kXChaCha20Poly1305, key))),
        nonce_(nonce) {}

  Result<size_t> Read(MutableBytes buffer) override { return inner_->Read(buffer); }
  Status WaitReadable() override { return inner_->WaitReadable(); }

  Status Write(ByteView plain) override {
    if (partial_.empty()) return WriteWhole(plain);
    Append(partial_, plain);
    const Bytes joined = std::exchange(partial_, {});
    return WriteWhole(joined);
  }

 private:
  // Seals the whole segments in one write, and keeps what is left of the last.
  Status WriteWhole(ByteView plain) {
    size_t plain_size = 0;
    size_t sealed_size = nonce_sent_ ? 0 : sizeof(Nonce);
    while (plain.size() - plain_size >= kMetadataSize) {
      const SegmentLengths lengths = LengthsOf(plain.subspan(plain_size));
      if (plain.size() - plain_size < PlainSize(lengths)) break;
      plain_size += PlainSize(lengths);
      sealed_size += SealedSize(lengths);
    }
    Append(partial_, plain.subspan(plain_size));
    if (plain_size == 0) return {};
    Buffer sealed(sealed_size);
    MutableBytes out = sealed.span();
    if (!nonce_sent_) {
      out = out.subspan(CopyBytes(out, nonce_));
      nonce_sent_ = true;
    }
    for (ByteView rest = plain.first(plain_size); !rest.empty();) {
      const SegmentLengths lengths = LengthsOf(rest);
      out = out.subspan(seal_.Seal(out, nonce_, rest.first(kMetadataSize)));
      Increment(nonce_);
      crypto::FillPadding(out.first(lengths.prefix));
      out = out.subspan(lengths.prefix);
      if (lengths.payload > 0) {
        out = out.subspan(seal_.Seal(out, nonce_, rest.subspan(kMetadataSize, lengths.payload)));
        Increment(nonce_);
      }
      crypto::FillPadding(out.first(lengths.suffix));
      out = out.subspan(lengths.suffix);
      rest = rest.subspan(PlainSize(lengths));
    }
    return inner_->Write(sealed.view());
  }

  crypto::Aead seal_;
  Nonce nonce_;
  bool nonce_sent_ = false;
  Bytes partial_;
};

}  // namespace

StreamPtr NewSealingConn(StreamPtr conn, const Key& key, const Nonce& nonce) {
  return std::make_shared<SealingConn>(std::move(conn), key, nonce);
}

}  // namespace kestrune::mieru
