#include "core/Corvane/transport/vmess/body.h"

#include "core/runtime/sync.h"
#include "core/wire/crypto/padding.h"
#include "core/wire/crypto/shake.h"
#include "core/wire/framing/framed_stream.h"

namespace kestrune::vmess {
namespace {

constexpr size_t kTagSize = crypto::Aead::kTagSize;
constexpr size_t kChecksumSize = 4;
constexpr size_t kPaddingRange = 64;
constexpr size_t kMaxOverhead = 2 + 2 * kTagSize + kPaddingRange;
constexpr size_t kMaxStreamPayload = 16384 - kTagSize - kPaddingRange;
constexpr size_t kMaxDatagram = UINT16_MAX - kTagSize - kPaddingRange;

// An AEAD whose nonce is a chunk count and ten bytes of the IV.
class ChunkAead {
 public:
  ChunkAead(Security security, const Key& key, const Key& iv) : aead_(Keyed(security, key)) {
    CopyBytes(nonce_, iv);
  }

  void Seal(Buffer& out, ByteView plain) {
    aead_.Seal(out.Extend(plain.size() + kTagSize), NextNonce(), plain);
  }
  Result<MutableBytes> Open(MutableBytes out, ByteView sealed) {
    return aead_.Open(out, NextNonce(), sealed);
  }

 private:
  static crypto::Aead Keyed(Security security, const Key& key) {
    if (security == Security::kAesGcm) {
      return crypto::Aead::New(crypto::AeadKind::kAesGcm, key).value();
    }
    Bytes wide = ToBytes(crypto::Md5(key));
    Append(wide, crypto::Md5(wide));
    return crypto::Aead::New(crypto::AeadKind::kChaCha20Poly1305, wide).value();
  }

  ByteView NextNonce() {
    StoreBigEndian<uint16_t>(nonce_, count_++);
    return nonce_;
  }

  crypto::Aead aead_;
  std::array<uint8_t, 12> nonce_;
  uint16_t count_ = 0;
};

// The state of one direction's chunks.
struct ChunkFormat {
  ChunkFormat(const Instruction& instruction, bool response) {
    const Key iv = response ? instruction.ResponseIv() : instruction.iv;
    const Security security = instruction.security;
    if (instruction.IsSealed()) {
      payload_aead.emplace(security, response ? instruction.ResponseKey() : instruction.key, iv);
      if (instruction.Has(kAuthenticatedLength)) {
        length_aead.emplace(security, ToKey(Kdf(instruction.key, {AsBytes("auth_len")})),
                            instruction.iv);
      }
    }
    if (instruction.Has(kMaskedLength)) shake = crypto::Shake::Shake128({iv});
    checksummed = security == Security::kAesCfb;
    padded = instruction.Has(kGlobalPadding) &&
             (security != Security::kNone || instruction.command == Command::kUdp);
  }

  size_t length_size() const { return length_aead ? 2 + kTagSize : 2; }
  size_t overhead() const { return payload_aead ? kTagSize : checksummed ? kChecksumSize : 0; }

  // For each chunk the padding is drawn first, then the mask.
  size_t NextPadding() { return padded ? Draw() % kPaddingRange : 0; }
  uint16_t Draw() {
    std::array<uint8_t, 2> bytes{};
    if (shake) shake->Read(bytes);
    return LoadBigEndian<uint16_t>(bytes);
  }

  std::optional<ChunkAead> payload_aead;
  std::optional<ChunkAead> length_aead;
  std::optional<crypto::Shake> shake;
  bool checksummed;
  bool padded;
};

class ChunkedBody final : public FramedStream {
 public:
  ChunkedBody(StreamPtr inner, const Instruction& instruction, Side side)
      : FramedStream(std::move(inner)),
        in_(instruction, side == Side::kClient),
        out_(instruction, side == Side::kServer),
        max_payload_(instruction.command == Command::kUdp ? kMaxDatagram : kMaxStreamPayload) {}

  Status Write(ByteView bytes) override {
    do {
      ByteView batch = NextBatch(bytes, max_payload_);
      bytes = bytes.subspan(batch.size());
      Buffer chunks(batch.size() + (batch.size() / max_payload_ + 1) * kMaxOverhead);
      chunks.Truncate(0);
      while (!batch.empty()) {
        const size_t size = std::min(batch.size(), max_payload_);
        AddChunk(chunks, batch.first(size));
        batch = batch.subspan(size);
      }
      TRY(inner_->Write(chunks));
    } while (!bytes.empty());
    return {};
  }

  // The empty chunk is the protocol's own end, so the carrier need not have a half-close.
  Status CloseWrite() override {
    Buffer chunk;
    AddChunk(chunk, {});
    return inner_->Write(chunk);
  }
  // A stream that broke goes without the empty chunk, and ends the carrier as broken too: a peer
  // that took its close for the end would take what came for the whole of it.
  void Abort() override { inner_->Abort(); }

 private:
  struct ChunkSize {
    size_t protected_payload;
    size_t padding;
  };

  void AddChunk(Buffer& to, ByteView payload) {
    const size_t padding = out_.NextPadding();
    const size_t length = payload.size() + out_.overhead() + padding;
    std::array<uint8_t, 2> field;
    if (out_.length_aead) {
      StoreBigEndian<uint16_t>(field, length - kTagSize);
      out_.length_aead->Seal(to, field);
    } else {
      StoreBigEndian<uint16_t>(field, length ^ out_.Draw());
      to.Append(field);
    }
    if (out_.payload_aead) {
      out_.payload_aead->Seal(to, payload);
    } else {
      if (out_.checksummed) StoreBigEndian<uint32_t>(to.Extend(kChecksumSize), Fnv(payload));
      to.Append(payload);
    }
    if (padding > 0) crypto::FillPadding(to.Extend(padding));
  }

  Result<ChunkSize> ReadSize() {
    const ByteView field = TRY(Need(in_.length_size()));
    const size_t padding = in_.NextPadding();
    size_t length = 0;
    if (in_.length_aead) {
      std::array<uint8_t, 2> plain;
      TRY(in_.length_aead->Open(plain, field));
      length = LoadBigEndian<uint16_t>(plain) + kTagSize;
    } else {
      length = LoadBigEndian<uint16_t>(field) ^ in_.Draw();
    }
    if (length < in_.overhead() + padding) return Fail("vmess: bad chunk length");
    return ChunkSize{length - padding, padding};
  }

  Result<size_t> NextFrame(MutableBytes out) override {
    if (!size_) size_ = TRY(ReadSize());
    const auto [protected_size, padding] = *size_;
    size_t header = in_.length_size();
    const MutableBytes whole = TRY(Need(header + protected_size + padding));
    const MutableBytes content = whole.subspan(header, protected_size);
    const size_t size = protected_size - in_.overhead();
    size_.reset();

    const bool direct = in_.payload_aead && size <= out.size();
    if (in_.payload_aead) {
      TRY(in_.payload_aead->Open(direct ? out : content, content));
    } else if (in_.checksummed) {
      if (LoadBigEndian<uint32_t>(content) != Fnv(content.subspan(kChecksumSize))) {
        return Fail("vmess: bad chunk checksum");
      }
      header += kChecksumSize;
    }
    if (size == 0) return Fail(kErrEof);
    if (direct) {
      Expect(whole.size());
      return size;
    }
    Expect(header, size, whole.size() - header - size);
    return 0;
  }

  ChunkFormat in_;
  std::optional<ChunkSize> size_;  // of a chunk that has not all arrived
  ChunkFormat out_;
  const size_t max_payload_;
};

class ChunkPackets final : public LayerOver<PacketStream, ChunkedBody> {
 public:
  ChunkPackets(std::shared_ptr<ChunkedBody> body, NetAddr peer)
      : LayerOver(std::move(body)), peer_(std::move(peer)) {}

  Result<Packet> ReadPacket() override {
    Buffer payload = TRY(inner_->ReadFrame());
    return Packet{std::move(payload), peer_};
  }

  Status WriteTo(ByteView payload, const NetAddr&) override {
    if (payload.size() > kMaxDatagram) return Fail(kErrMessageTooLong);
    const std::lock_guard lock(write_mutex_);
    return inner_->Write(payload);
  }

 private:
  const NetAddr peer_;
  Mutex write_mutex_;
};

}  // namespace

StreamPtr NewBody(StreamPtr conn, const Instruction& instruction, Side side,
                  std::shared_ptr<KeyStreams> cfb) {
  if (instruction.security == Security::kAesCfb) {
    conn = WithKeyStreams(std::move(conn), std::move(cfb));
  }
  if (!instruction.Has(kChunked)) return conn;
  return std::make_shared<ChunkedBody>(std::move(conn), instruction, side);
}

PacketStreamPtr BodyAsPackets(StreamPtr body, NetAddr peer) {
  return std::make_shared<ChunkPackets>(std::static_pointer_cast<ChunkedBody>(std::move(body)),
                                        std::move(peer));
}

}  // namespace kestrune::vmess
