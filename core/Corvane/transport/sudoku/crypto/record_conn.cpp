#include "core/Corvane/transport/sudoku/crypto/record_conn.h"

#include <sodium.h>

#include "base/encoding.h"
#include "core/Corvane/transport/sudoku/labels.h"
#include "platform/random.h"

namespace kestrune::sudoku {
namespace {

constexpr size_t kMinBaseKey = 32;

template <typename T>
T RandomCounter() {
  while (true) {
    const auto bytes = platform::RandomArray<sizeof(T)>();
    const T value = LoadBigEndian<T>(bytes);
    if (value != 0 && value != T(~T{0})) return value;
  }
}

Status CheckBase(ByteView key, std::string_view which) {
  if (key.size() >= kMinBaseKey) return {};
  return Fail("invalid {} base key: need at least 32 bytes, got {}", which, key.size());
}

}  // namespace

RecordConn::RecordConn(StreamPtr inner, std::string method)
    : StreamLayer(inner), method_(std::move(method)), reader_(NewBufferedConn(std::move(inner))) {}

Result<std::shared_ptr<RecordConn>> RecordConn::New(StreamPtr inner, std::string_view method,
                                                    ByteView send_base, ByteView receive_base) {
  if (!inner) return Fail("nil conn");
  auto conn = std::make_shared<RecordConn>(
      std::move(inner), method.empty() ? "chacha20-poly1305" : std::string(method));
  TRY(conn->CheckBases(send_base, receive_base));
  conn->ResetLocked(send_base, receive_base);
  return conn;
}

Status RecordConn::CheckBases(ByteView send_base, ByteView receive_base) const {
  if (method_ == "none") return {};
  TRY(CheckBase(send_base, "send"));
  return CheckBase(receive_base, "recv");
}

void RecordConn::ResetLocked(ByteView send_base, ByteView receive_base) {
  send_ = {crypto::ToSecret(send_base), std::nullopt, 0};
  receive_ = {crypto::ToSecret(receive_base), std::nullopt, 0};
  send_epoch_ = RandomCounter<uint32_t>();
  send_seq_ = RandomCounter<uint64_t>();
  send_bytes_ = 0;
  epoch_updates_ = 0;
  receive_epoch_ = 0;
  receive_seq_ = 0;
  receive_started_ = false;
  unread_ = Buffer();
}

Status RecordConn::Rekey(ByteView send_base, ByteView receive_base) {
  TRY(CheckBases(send_base, receive_base));
  const std::lock_guard write_lock(write_mutex_);
  const std::lock_guard read_lock(read_mutex_);
  ResetLocked(send_base, receive_base);
  return {};
}

Status RecordConn::UseEpoch(Direction& direction, uint32_t epoch) const {
  if (direction.aead && direction.aead_epoch == epoch) return {};
  std::array<uint8_t, 4> number;
  StoreBigEndian<uint32_t>(number, epoch);
  const Bytes key = crypto::Hmac(crypto::Hash::kSha256, direction.base,
                                 {AsBytes(kRecordKeyLabel), AsBytes(method_), number});
  if (method_ == "aes-128-gcm") {
    direction.aead = TRY(crypto::Aead::New(crypto::AeadKind::kAesGcm, ByteView(key).first(16)));
  } else if (method_ == "chacha20-poly1305") {
    direction.aead = TRY(crypto::Aead::New(crypto::AeadKind::kChaCha20Poly1305, key));
  } else {
    return Fail("unsupported cipher: {}", method_);
  }
  direction.aead_epoch = epoch;
  return {};
}

Status RecordConn::Write(ByteView bytes) {
  if (method_ == "none") return inner_->Write(bytes);
  const std::lock_guard lock(write_mutex_);
  while (!bytes.empty()) {
    TRY(UseEpoch(send_, send_epoch_));
    const ByteView chunk = bytes.first(std::min(bytes.size(), kMaxRecordPayload));
    const size_t length = 12 + chunk.size() + crypto::Aead::kTagSize;
    frame_.resize(2 + length);
    const MutableBytes frame(frame_);
    StoreBigEndian<uint16_t>(frame, uint16_t(length));
    StoreBigEndian<uint32_t>(frame.subspan(2), send_epoch_);
    StoreBigEndian<uint64_t>(frame.subspan(6), send_seq_++);
    const ByteView nonce = frame.subspan(2, 12);
    send_.aead->Seal(frame.subspan(kRecordHeaderSize), nonce, chunk, nonce);
    TRY(inner_->Write(frame));
    bytes = bytes.subspan(chunk.size());
    send_bytes_ += chunk.size();
    if (send_bytes_ >= kEpochBytes * (uint64_t(epoch_updates_) + 1)) {
      ++send_epoch_;
      ++epoch_updates_;
      send_seq_ = RandomCounter<uint64_t>();
    }
  }
  if (frame_.capacity() > 4096) Bytes().swap(frame_);
  return {};
}

Status RecordConn::CheckPosition(uint32_t epoch, uint64_t sequence) const {
  if (!receive_started_) return {};
  if (epoch < receive_epoch_) {
    return Fail("replayed epoch: got {} want >={}", epoch, receive_epoch_);
  }
  if (epoch == receive_epoch_ && sequence != receive_seq_) {
    return Fail("out of order: epoch={} got={} want={}", epoch, sequence, receive_seq_);
  }
  if (epoch - receive_epoch_ > kMaxEpochJump) {
    return Fail("epoch jump too large: got={} want<={}", epoch - receive_epoch_, kMaxEpochJump);
  }
  return {};
}

Result<size_t> RecordConn::Read(MutableBytes buffer) {
  if (method_ == "none") return reader_->Read(buffer);
  const std::lock_guard lock(read_mutex_);
  while (unread_.empty()) {
    const ByteView prefix = TRY(reader_->Peek(2));
    const size_t length = LoadBigEndian<uint16_t>(prefix);
    if (length < 12) return Fail("frame too short");
    const MutableBytes frame = TRY(reader_->Peek(2 + length));
    const uint32_t epoch = LoadBigEndian<uint32_t>(frame.subspan(2));
    const uint64_t sequence = LoadBigEndian<uint64_t>(frame.subspan(6));
    TRY(CheckPosition(epoch, sequence));
    TRY(UseEpoch(receive_, epoch));
    const ByteView nonce = frame.subspan(2, 12);
    const MutableBytes sealed = frame.subspan(kRecordHeaderSize);
    // A record that fits the caller's buffer opens straight into it; a larger one opens in place
    // and waits for the reads to come.
    const bool direct = sealed.size() <= buffer.size() + crypto::Aead::kTagSize;
    const Result<MutableBytes> plain =
        receive_.aead->Open(direct ? buffer : sealed, nonce, sealed, nonce);
    if (!plain) {
      return Fail("decryption failed: epoch={} seq={}: {}", epoch, sequence, plain.error().text());
    }
    receive_epoch_ = epoch;
    receive_seq_ = sequence + 1;
    receive_started_ = true;
    const size_t opened = plain->size();
    // A record without payload carries nothing; ours never send one.
    if (!direct && opened > 0) unread_ = Buffer::CopyOf(*plain);
    reader_->Discard(frame.size());
    if (direct && opened > 0) return opened;
  }
  return unread_.MoveTo(buffer);
}

Status RecordConn::WaitReadable() {
  if (method_ == "none" || !unread_.empty()) {
    return method_ == "none" ? reader_->WaitReadable() : Status();
  }
  return reader_->WaitReadable();
}

Result<EdPoint> RecoverPublicKey(std::string_view hex) {
  const Result<Bytes> decoded = HexDecode(hex);
  if (!decoded) return Fail("invalid hex: {}", decoded.error().text());
  const auto canonical = [](ByteView scalar, std::string_view name) -> Status {
    // Below the group order, as an encoding of a scalar must be.
    std::array<uint8_t, 32> reduced{};
    std::array<uint8_t, 64> wide{};
    std::copy(scalar.begin(), scalar.end(), wide.begin());
    crypto_core_ed25519_scalar_reduce(reduced.data(), wide.data());
    if (!std::equal(reduced.begin(), reduced.end(), scalar.begin())) {
      return Fail("invalid scalar{}: scalar is not canonical", name);
    }
    return {};
  };
  std::array<uint8_t, 32> scalar{};
  if (decoded->size() == 32) {
    TRY(canonical(*decoded, ""));
    std::copy(decoded->begin(), decoded->end(), scalar.begin());
  } else if (decoded->size() == 64) {
    const ByteView both(*decoded);
    TRY(canonical(both.first(32), " r"));
    TRY(canonical(both.last(32), " k"));
    crypto_core_ed25519_scalar_add(scalar.data(), both.data(), both.data() + 32);
  } else {
    return Fail("invalid key length: must be 32 bytes (Master) or 64 bytes (Split)");
  }
  EdPoint point{};
  if (crypto_scalarmult_ed25519_base_noclamp(point.data(), scalar.data()) != 0) {
    // Only the zero scalar, which has no point to give.
    point = {1};
  }
  return point;
}

std::string EncodePoint(const EdPoint& point) { return HexEncode(point); }

bool IsValidPoint(ByteView encoding) {
  return encoding.size() == 32 && crypto_core_ed25519_is_valid_point(encoding.data()) == 1;
}

}  // namespace kestrune::sudoku
