#include "core/Corvane/transport/snell/snell.h"

#include <sodium.h>

#include <bit>
#include <cmath>
#include <mutex>

#include "core/runtime/buffered_conn.h"
#include "core/wire/crypto/aead.h"
#include "platform/random.h"

namespace kestrune::snell {
namespace {

using crypto::Aead;

constexpr size_t kSaltSize = 16;
constexpr size_t kTag = Aead::kTagSize;
constexpr size_t kV4HeaderSize = 7;
constexpr size_t kV4SealedHeader = kV4HeaderSize + kTag;
constexpr auto kV4Restart = std::chrono::seconds(30);

constexpr ErrorCode kErrV4Header{"snell v4 invalid frame header"};
constexpr ErrorCode kErrV4PaddedZero{"snell v4 zero chunk with padding"};
constexpr ErrorCode kErrV4TooLarge{"snell v4 frame too large"};
// A frame that has not arrived whole, where waiting for it is not wanted.
constexpr ErrorCode kErrNotYet{"frame not yet whole"};
// Frames are read ahead this far, so that a reader with room takes several at once.
constexpr size_t kReadAhead = 256 * 1024;
// A write is sealed this much at a time, so that its frames still fit a pooled buffer: a larger
// one came fresh from the system for every write, its pages faulted in one by one.
constexpr size_t kWriteBatch = 224 * 1024;

class Counter {
 public:
  explicit Counter(Aead aead) : aead_(std::move(aead)) {}

  void Seal(MutableBytes out, ByteView plain) {
    aead_.Seal(out, nonce_, plain);
    Advance();
  }
  // Into `out`, which either starts where `sealed` does or does not overlap it.
  Result<MutableBytes> Open(MutableBytes out, ByteView sealed) {
    auto plain = aead_.Open(out, nonce_, sealed);
    Advance();  // failed ones count too
    return plain;
  }

 private:
  void Advance() {
    for (uint8_t& byte : nonce_) {
      if (++byte != 0) break;
    }
  }
  Aead aead_;
  std::array<uint8_t, 12> nonce_{};
};

Result<Counter> KeyFor(std::string_view psk, ByteView salt, int version) {
  const bool chacha = version == 1;
  const Bytes key = TRY(DeriveKey(psk, salt, chacha ? 32 : 16));
  return Counter(TRY(
      Aead::New(chacha ? crypto::AeadKind::kChaCha20Poly1305 : crypto::AeadKind::kAesGcm, key)));
}

// The padding of a version-4 frame leans the one bits of padding and payload together away from
// an even mix.
Bytes BitCountPadding(size_t size, size_t ones) {
  std::vector<bool> bits(size * 8);
  for (size_t i = 0; i < ones; ++i) bits[i] = true;
  for (size_t i = bits.size(); i-- > 1;) {
    const size_t j = platform::RandomBelow(i + 1);
    const bool swap = bits[i];
    bits[i] = bits[j];
    bits[j] = swap;
  }
  Bytes out(size);
  for (size_t i = 0; i < bits.size(); ++i) {
    if (bits[i]) out[i / 8] |= uint8_t(1u << (i % 8));
  }
  return out;
}

}  // namespace

Bytes MakePadding(ByteView sealed, size_t size) {
  if (size == 0) return {};
  size_t ones = 0;
  for (size_t i = 0; i < sealed.size() / 4 * 4; ++i) ones += std::popcount(sealed[i]);
  const double zeros = 8.0 * sealed.size() - double(ones);
  if (zeros > 0) {
    const double ratio = double(ones) / zeros;
    if (ratio > 0.5 && ratio < 1.6) {
      const double target = (double(ones) > zeros ? 0.4 : 1.6) + platform::RandomFraction() / 10;
      const double want =
          std::trunc(8.0 * double(sealed.size() + size) * target / (1 + target) - double(ones));
      if (want >= 0 && want <= 8.0 * double(size)) return BitCountPadding(size, size_t(want));
    }
  }
  return platform::RandomBytes(size);
}

Result<Bytes> DeriveKey(std::string_view psk, ByteView salt, size_t size) {
  static const int ready = sodium_init();
  (void)ready;
  Bytes out(32);
  if (salt.size() != crypto_pwhash_SALTBYTES ||
      crypto_pwhash(out.data(), out.size(), psk.data(), psk.size(), salt.data(), 3, 8 << 10,
                    crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return Fail("snell key derivation failed");
  }
  out.resize(size);
  return out;
}

class Conn::Sealer {
 public:
  Sealer(Counter counter, Bytes salt, int version)
      : counter_(std::move(counter)), salt_(std::move(salt)), v4_(version >= 4) {
    padding_ = uint16_t(256 + platform::RandomBelow(256));
  }

  // Appends the frames of `payload`; a datagram is one frame whatever its size.
  Status Seal(Buffer& out, ByteView payload, bool datagram) {
    if (!salt_.empty()) out.Append(salt_);
    if (payload.empty()) {
      Frame(out, {}, 0);
    } else if (datagram) {
      if (payload.size() > kMaxFrame) return Fail(v4_ ? kErrV4TooLarge : ErrorCode{"too large"});
      Frame(out, payload, v4_ && !salt_.empty() ? padding_ : 0);
    }
    while (!datagram && !payload.empty()) {
      size_t limit = kMaxFrame;
      if (v4_) {
        limit = NextLimit();
        if (limit == 0 || limit > kMaxFrame) limit = kMaxFrame;
      }
      const ByteView chunk = payload.first(std::min(payload.size(), limit));
      Frame(out, chunk, v4_ && !salt_.empty() ? padding_ : 0);
      salt_.clear();
      payload = payload.subspan(chunk.size());
    }
    salt_.clear();
    return {};
  }

 private:
  size_t NextLimit() {
    const TimePoint now = Now();
    size_t result = limit_;
    if (!last_) {
      result = 1405 - padding_;
    } else if (now - *last_ > kV4Restart) {
      result = 1421;
    }
    last_ = now;
    limit_ = std::min<size_t>(result + 1421, kMaxFrame);
    return result;
  }

  void Frame(Buffer& out, ByteView payload, size_t padding) {
    if (!v4_) {
      std::array<uint8_t, 2> length;
      StoreBigEndian<uint16_t>(length, uint16_t(payload.size()));
      counter_.Seal(out.Extend(2 + kTag), length);
      if (!payload.empty()) counter_.Seal(out.Extend(payload.size() + kTag), payload);
      return;
    }
    std::array<uint8_t, kV4HeaderSize> header{4, 0, 0};
    StoreBigEndian<uint16_t>(MutableBytes(header).subspan(3, 2), uint16_t(padding));
    StoreBigEndian<uint16_t>(MutableBytes(header).subspan(5, 2), uint16_t(payload.size()));
    counter_.Seal(out.Extend(kV4SealedHeader), header);
    if (payload.empty()) return;
    const size_t start = out.size();
    out.Extend(padding);
    const MutableBytes sealed = out.Extend(payload.size() + kTag);
    counter_.Seal(sealed, payload);
    const MutableBytes pad = out.span().subspan(start, padding);
    CopyBytes(pad, MakePadding(sealed, padding));
    for (size_t i = 0; i < std::min(padding, sealed.size()); i += 2) std::swap(pad[i], sealed[i]);
  }

  Counter counter_;
  Bytes salt_;  // until it has gone out
  const bool v4_;
  uint16_t padding_;
  size_t limit_ = 0;
  std::optional<TimePoint> last_;
};

class Conn::Opener {
 public:
  Opener(Counter counter, int version) : counter_(std::move(counter)), v4_(version >= 4) {}

  // The payload size of the next frame, whose header is opened once it has arrived; 0 for the
  // empty frame, which TakeEnd then consumes. Without `wait`, a header that has not arrived is
  // kErrNotYet.
  Result<size_t> Peek(BufferedConn& in, bool wait) {
    if (failure_) return Fail(*failure_);
    if (!header_) {
      const size_t sealed = v4_ ? kV4SealedHeader : 2 + kTag;
      if (!wait && in.Buffered() < sealed) return Fail(kErrNotYet);
      const Result<Header> header = OpenHeader(TRY(in.Peek(sealed)));
      if (!header) return Fail(Failed(header.error()));
      in.Discard(sealed);
      header_ = *header;
    }
    return header_->length;
  }

  // After Peek gave 0.
  Error TakeEnd() {
    const bool padded = header_->padding > 0;
    header_.reset();
    return Error(padded ? kErrV4PaddedZero : kErrZeroChunk);
  }

  // After Peek gave a size: opens the payload into `out`, which has room for exactly that. The
  // frame is taken only once it has arrived whole, so that a wait cut short loses nothing; without
  // `wait`, one that hasn't is kErrNotYet.
  Status Open(BufferedConn& in, MutableBytes out, bool wait) {
    const size_t size = header_->padding + header_->length + kTag;
    if (!wait && in.Buffered() < size) return Fail(kErrNotYet);
    // The header has been taken, so the end of the stream here cuts a frame short.
    const Result<MutableBytes> arrived = in.Peek(size);
    if (!arrived) return Fail(arrived.error().Is(kErrEof) ? kErrUnexpectedEof : arrived.error());
    const MutableBytes frame = *arrived;
    const MutableBytes pad = frame.first(header_->padding);
    const MutableBytes body = frame.subspan(header_->padding);
    for (size_t i = 0; i < std::min(pad.size(), body.size()); i += 2) std::swap(pad[i], body[i]);
    header_.reset();
    const Result<MutableBytes> plain = counter_.Open(out, body);
    in.Discard(size);
    if (!plain) return Fail(Failed(plain.error()));
    return {};
  }

 private:
  struct Header {
    size_t padding;
    size_t length;
  };

  Result<Header> OpenHeader(MutableBytes sealed) {
    const MutableBytes header = TRY(counter_.Open(sealed, sealed));
    if (!v4_) return Header{0, LoadBigEndian<uint16_t>(header) & kMaxFrame};
    if (header.size() != kV4HeaderSize || header[0] != 4) return Fail(kErrV4Header);
    const Header opened{LoadBigEndian<uint16_t>(header.subspan(3, 2)),
                        LoadBigEndian<uint16_t>(header.subspan(5, 2))};
    if (opened.length > kMaxFrame || opened.padding > kMaxFrame) return Fail(kErrV4TooLarge);
    return opened;
  }

  // A frame that doesn't open leaves the stream out of step for good.
  Error Failed(Error error) {
    failure_ = error;
    return error;
  }

  Counter counter_;
  const bool v4_;
  std::optional<Header> header_;  // opened, of a frame that has not been taken
  std::optional<Error> failure_;
};

Conn::Conn(StreamPtr inner, std::string psk, int version, bool server)
    : StreamLayer(std::move(inner)),
      in_(NewBufferedConn(inner_)),
      psk_(std::move(psk)),
      version_(version),
      reply_(server) {
  in_->SetReadAhead(kReadAhead);
}

Conn::~Conn() = default;

Result<Buffer> Conn::ReadFrame() {
  if (held_offset_ < held_.size()) {
    Buffer rest = Buffer::CopyOf(held_.view().subspan(held_offset_));
    held_ = Buffer();
    held_offset_ = 0;
    return rest;
  }
  return ReadNextFrame();
}

Status Conn::StartReading() {
  if (opener_) return {};
  const MutableBytes salt = TRY(in_->Peek(kSaltSize));
  opener_ = std::make_unique<Opener>(TRY(KeyFor(psk_, salt, version_)), version_);
  in_->Discard(kSaltSize);
  return {};
}

Result<Buffer> Conn::ReadNextFrame() {
  TRY(StartReading());
  const size_t size = TRY(opener_->Peek(*in_, true));
  if (size == 0) return Fail(opener_->TakeEnd());
  Buffer frame(size);
  TRY(opener_->Open(*in_, frame, true));
  return frame;
}

Result<ByteView> Conn::NextPayload() {
  if (held_offset_ >= held_.size()) {
    held_ = TRY(ReadNextFrame());
    held_offset_ = 0;
  }
  return held_.view().subspan(held_offset_);
}

// Frames are opened straight into the reader's buffer: the first is waited for, and those after it
// are taken while they have arrived whole and fit. Their failures are the next read's. A frame
// larger than the buffer is held for the reads after.
Result<size_t> Conn::Read(MutableBytes buffer) {
  TRY(ReadReply());
  if (held_offset_ < held_.size()) return TakeHeld(buffer);
  TRY(StartReading());
  MutableBytes room = buffer;
  for (bool first = true; !room.empty(); first = false) {
    const Result<size_t> size = opener_->Peek(*in_, first);
    if (!size || *size == 0 || (*size > room.size() && !first)) {
      if (!first) break;
      if (!size) return Fail(size.error());
      return Fail(opener_->TakeEnd());
    }
    if (*size > room.size()) {
      held_ = TRY(ReadNextFrame());
      held_offset_ = 0;
      return TakeHeld(buffer);
    }
    const Status opened = opener_->Open(*in_, room.first(*size), first);
    if (!opened) {
      if (first) return Fail(opened.error());
      break;
    }
    room = room.subspan(*size);
  }
  return buffer.size() - room.size();
}

size_t Conn::TakeHeld(MutableBytes buffer) {
  const size_t count = CopyBytes(buffer, held_.view().subspan(held_offset_));
  held_offset_ += count;
  if (held_offset_ >= held_.size()) held_ = Buffer();
  return count;
}

Status Conn::WaitReadable() { return held_offset_ < held_.size() ? Status() : in_->WaitReadable(); }

Status Conn::StartWriting() {
  if (sealer_) return {};
  Bytes salt = platform::RandomBytes(kSaltSize);
  Counter counter = TRY(KeyFor(psk_, salt, version_));
  sealer_ = std::make_unique<Sealer>(std::move(counter), std::move(salt), version_);
  return {};
}

Status Conn::Write(ByteView bytes) {
  TRY(StartWriting());
  do {
    const ByteView batch = bytes.first(std::min(bytes.size(), kWriteBatch));
    bytes = bytes.subspan(batch.size());
    Buffer out(batch.size() + 2048 + batch.size() / 1000 * 64);
    out.Truncate(0);
    TRY(sealer_->Seal(out, batch, false));
    TRY(inner_->Write(out.view()));
  } while (!bytes.empty());
  return {};
}

Status Conn::WriteFrame(ByteView bytes) {
  if (bytes.size() > kMaxFrame) return Fail(kErrV4TooLarge);
  if (bytes.empty()) return Write(bytes);
  TRY(StartWriting());
  Buffer out(bytes.size() + 1024);
  out.Truncate(0);
  TRY(sealer_->Seal(out, bytes, true));
  return inner_->Write(out.view());
}

Status Conn::ReadPlain(MutableBytes out) {
  while (!out.empty()) {
    const ByteView payload = TRY(NextPayload());
    const size_t count = std::min(payload.size(), out.size());
    CopyBytes(out.first(count), payload.first(count));
    held_offset_ += count;
    if (held_offset_ >= held_.size()) held_ = Buffer();
    out = out.subspan(count);
  }
  return {};
}

Status Conn::ReadReply() {
  if (reply_) return {};
  std::array<uint8_t, 1> reply;
  TRY(ReadPlain(reply));
  reply_ = true;
  if (reply[0] == 0) return {};
  if (reply[0] != 2) return Fail("command not support");
  std::array<uint8_t, 2> head;
  TRY(ReadPlain(head));
  std::string message(head[1], '\0');
  TRY(ReadPlain(MutableBytes(reinterpret_cast<uint8_t*>(message.data()), message.size())));
  return Fail("server reported code: {}, message: {}", head[0], message);
}

Status Conn::HalfClose() {
  TRY(Write({}));
  reply_ = false;
  return {};
}

}  // namespace kestrune::snell
