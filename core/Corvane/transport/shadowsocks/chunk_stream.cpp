#include "core/Corvane/transport/shadowsocks/chunk_stream.h"

namespace kestrune::shadowsocks {
namespace {

constexpr size_t kSealedLengthSize = 2 + kTagSize;
// Room for an opening, so that it does not make the first batch move.
constexpr size_t kOpeningRoom = 1536;

}  // namespace

void CountingAead::SealOnto(Buffer& out, crypto::Pieces plain) {
  size_t size = kTagSize;
  for (const ByteView piece : plain) size += piece.size();
  aead_.SealPieces(out.Extend(size), nonce(), plain);
  Advance();
}

Result<MutableBytes> CountingAead::Open(MutableBytes out, ByteView sealed) {
  const MutableBytes plain = TRY(aead_.Open(out, nonce(), sealed));
  Advance();
  return plain;
}

void CountingAead::Advance() {
  for (uint8_t& byte : nonce_) {
    if (++byte != 0) break;
  }
}

Result<ChunkStream::ChunkHeader> ChunkStream::ReadLength(size_t offset) {
  const ByteView sealed = TRY(Need(offset + kSealedLengthSize)).subspan(offset);
  std::array<uint8_t, 2> plain;
  TRY(opener_->Open(plain, sealed));
  size_t length = LoadBigEndian<uint16_t>(plain);
  TRY(CheckLength(length));
  return ChunkHeader{offset + kSealedLengthSize, length};
}

Result<size_t> ChunkStream::NextFrame(MutableBytes out) {
  if (!header_) header_ = TRY(opened_ ? ReadLength(0) : ReadOpening());
  opened_ = true;
  const auto [header_size, length] = *header_;
  const MutableBytes sealed = TRY(Need(header_size + length + kTagSize)).subspan(header_size);
  header_.reset();
  if (length <= out.size()) {
    TRY(opener_->Open(out, sealed));
    Expect(header_size + sealed.size());
    return length;
  }
  TRY(opener_->Open(sealed, sealed));
  Expect(header_size, length, kTagSize);
  return 0;
}

Status ChunkStream::Write(ByteView bytes) {
  do {
    ByteView batch = NextBatch(bytes, max_payload_);
    bytes = bytes.subspan(batch.size());
    const size_t chunks = batch.size() / max_payload_ + 1;
    Buffer out(batch.size() + chunks * (kSealedLengthSize + kTagSize) +
               (sealer_ ? 0 : kOpeningRoom));
    out.Truncate(0);
    if (!sealer_) TRY(WriteOpening(out, batch));
    while (!batch.empty()) {
      const size_t size = std::min(batch.size(), max_payload_);
      std::array<uint8_t, 2> length;
      StoreBigEndian<uint16_t>(length, size);
      sealer_->SealOnto(out, {length});
      sealer_->SealOnto(out, {batch.first(size)});
      batch = batch.subspan(size);
    }
    TRY(inner_->Write(out));
  } while (!bytes.empty());
  return {};
}

}  // namespace kestrune::shadowsocks
