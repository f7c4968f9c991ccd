#include "core/Corvane/transport/vless/encryption/record.h"

#include "base/text.h"
#include "core/runtime/context.h"
#include "core/runtime/task.h"
#include "core/wire/crypto/blake3.h"
#include "platform/random.h"

namespace kestrune::vless::encryption {
namespace {

constexpr std::array<uint8_t, 3> kRecordType = {0x17, 0x03, 0x03};
constexpr int64_t kMaxGapMs = 10'000;

crypto::Aead NewKeyedAead(ByteView context, ByteView key, bool use_aes) {
  crypto::Secret derived(32);
  crypto::Blake3DeriveKey(AsText(context), key, derived);
  // A key of 32 bytes suits both ciphers.
  return *crypto::Aead::New(
      use_aes ? crypto::AeadKind::kAesGcm : crypto::AeadKind::kChaCha20Poly1305, derived);
}

void PutHeader(MutableBytes header, size_t body_size) {
  CopyBytes(header, kRecordType);
  StoreBigEndian<uint16_t>(header.subspan(3), uint16_t(body_size));
}

}  // namespace

CountingAead::CountingAead(ByteView context, ByteView key, bool use_aes)
    : aead_(NewKeyedAead(context, key, use_aes)) {}

const Nonce& CountingAead::Advance() {
  for (size_t i = nonce_.size(); i-- > 0;) {
    if (++nonce_[i] != 0) break;
  }
  return nonce_;
}

void CountingAead::Seal(MutableBytes out, ByteView plain, ByteView aad) {
  aead_.Seal(out, Advance(), plain, aad);
}

void CountingAead::SealWith(const Nonce& nonce, MutableBytes out, ByteView plain) {
  aead_.Seal(out, nonce, plain);
}

Result<MutableBytes> CountingAead::Open(MutableBytes out, ByteView sealed, ByteView aad) {
  if (sealed.size() < kTagSize) return Fail(crypto::kErrAuthentication);
  return aead_.Open(out, Advance(), sealed, aad);
}

Result<MutableBytes> CountingAead::OpenWith(const Nonce& nonce, MutableBytes out, ByteView sealed) {
  if (sealed.size() < kTagSize) return Fail(crypto::kErrAuthentication);
  return aead_.Open(out, nonce, sealed);
}

crypto::KeyStream NewCtr(ByteView key, ByteView iv) {
  crypto::Secret derived(32);
  crypto::Blake3DeriveKey("VLESS", key, derived);
  return *crypto::KeyStream::New(crypto::KeyStreamKind::kAesCtr, crypto::Direction::kEncrypt,
                                 derived, iv);
}

Result<size_t> DecodeHeader(ByteView header) {
  size_t length = 0;
  if (std::ranges::equal(header.first(3), kRecordType)) {
    length = LoadBigEndian<uint16_t>(header.subspan(3));
  }
  if (length >= kMinRecordBody && length <= kMaxRecordBody) return length;
  return Fail("{}: [{} {} {} {} {}]", Error(kErrInvalidHeader), header[0], header[1], header[2],
              header[3], header[4]);
}

XorConn::XorConn(StreamPtr inner, crypto::KeyStream out_ctr,
                 std::optional<crypto::KeyStream> in_ctr, size_t out_skip, size_t in_skip)
    : StreamLayer(std::move(inner)),
      out_{std::move(out_ctr), out_skip},
      in_{std::move(in_ctr), in_skip} {}

void XorConn::Walk(Direction& direction, MutableBytes bytes, bool mask_after) {
  while (!bytes.empty()) {
    if (direction.skip > 0) {
      const size_t passed = std::min(direction.skip, bytes.size());
      direction.skip -= passed;
      bytes = bytes.subspan(passed);
      continue;
    }
    uint8_t& byte = bytes[0];
    if (!mask_after) direction.ctr->Apply({&byte, 1});
    direction.header[direction.collected++] = byte;
    if (mask_after) direction.ctr->Apply({&byte, 1});
    bytes = bytes.subspan(1);
    if (direction.collected == kRecordHeaderSize) {
      direction.collected = 0;
      // A header that is not one still says how far the next one lies, as it does for the peer.
      direction.skip = LoadBigEndian<uint16_t>(ByteView(direction.header).subspan(3));
    }
  }
}

Result<size_t> XorConn::Read(MutableBytes buffer) {
  // Without the key the header that follows the skipped bytes can't be unmasked.
  if (!in_.ctr) buffer = buffer.first(std::min(buffer.size(), in_.skip));
  if (buffer.empty()) return 0;
  const size_t count = TRY(inner_->Read(buffer));
  Walk(in_, buffer.first(count), false);
  return count;
}

Status XorConn::Write(ByteView bytes) {
  Buffer masked = Buffer::CopyOf(bytes);
  Walk(out_, masked.span(), true);
  return inner_->Write(masked);
}

CommonConn::CommonConn(StreamPtr inner, CommonConnSetup setup)
    : FramedStream(std::move(inner)), setup_(std::move(setup)) {}

// The records that one call seals go out together: each is whole before any is sent, so none
// waits for another, and the stream beneath takes one write for them in place of one each.
Status CommonConn::Write(ByteView bytes) {
  while (!bytes.empty()) {
    ByteView batch = NextBatch(bytes, kMaxRecordPayload);
    bytes = bytes.subspan(batch.size());
    const size_t records = (batch.size() + kMaxRecordPayload - 1) / kMaxRecordPayload;
    Buffer out(setup_.pre_write.size() + batch.size() + records * (kRecordHeaderSize + kTagSize));
    CopyBytes(out.span(), setup_.pre_write);
    MutableBytes free = out.span().subspan(std::exchange(setup_.pre_write, {}).size());
    while (!batch.empty()) {
      const ByteView chunk = batch.first(std::min(batch.size(), kMaxRecordPayload));
      batch = batch.subspan(chunk.size());
      const size_t body_size = chunk.size() + kTagSize;
      const MutableBytes record = free.first(kRecordHeaderSize + body_size);
      free = free.subspan(record.size());
      PutHeader(record, body_size);
      const bool last_under_key = setup_.aead->AtLastNonce();
      setup_.aead->Seal(record.subspan(kRecordHeaderSize), chunk, record.first(kRecordHeaderSize));
      if (last_under_key) setup_.aead.emplace(record, setup_.united_key, setup_.use_aes);
    }
    TRY(inner_->Write(out));
  }
  return {};
}

Result<size_t> CommonConn::NextFrame(MutableBytes out) {
  if (!setup_.peer_aead) {
    const Result<MutableBytes> arrived = Need(16);
    if (!arrived) {
      // A server that won't take the ticket, as one that no longer allows it, may end the
      // connection without a word: the next handshake is then a full one.
      const Error& error = arrived.error();
      if (setup_.refused &&
          (error.Is(kErrEof) || error.Is(kErrUnexpectedEof) || error.Is(kErrConnectionReset))) {
        std::exchange(setup_.refused, nullptr)();
      }
      return Fail(error);
    }
    const ByteView prefix = *arrived;
    setup_.peer_aead.emplace(prefix, setup_.united_key, setup_.use_aes);
    if (setup_.xor_conn != nullptr) setup_.xor_conn->SetPeerCtr(NewCtr(setup_.united_key, prefix));
    Expect(16);
    return 0;
  }
  if (setup_.peer_padding > 0) {
    const MutableBytes sealed = TRY(Need(setup_.peer_padding));
    TRY(setup_.peer_aead->Open(sealed, sealed));
    Expect(std::exchange(setup_.peer_padding, 0));
    return 0;
  }
  const Result<size_t> length = DecodeHeader(TRY(Need(kRecordHeaderSize)));
  if (!length) {
    if (setup_.refused) {
      setup_.refused();
      return Fail(kErrNewHandshakeNeeded);
    }
    return Fail(length.error());
  }
  setup_.refused = nullptr;
  const MutableBytes record = TRY(Need(kRecordHeaderSize + *length));
  const ByteView header = record.first(kRecordHeaderSize);
  const MutableBytes body = record.subspan(kRecordHeaderSize);
  std::optional<CountingAead> next;
  if (setup_.peer_aead->AtLastNonce()) next.emplace(record, setup_.united_key, setup_.use_aes);
  const size_t payload = *length - kTagSize;
  const bool direct = payload <= out.size();
  const Result<MutableBytes> opened = setup_.peer_aead->Open(direct ? out : body, body, header);
  if (next) setup_.peer_aead = std::move(next);
  TRY(opened);
  if (direct) {
    Expect(record.size());
    return payload;
  }
  Expect(kRecordHeaderSize, payload, kTagSize);
  return 0;
}

int64_t RandBetween(int64_t a, int64_t b) {
  if (a == b) return a;
  const uint64_t span = uint64_t(b > a ? b - a : a - b);
  return std::min(a, b) + int64_t(platform::RandomBelow(span));
}

PaddingPlan CreatPadding(const std::vector<PaddingItem>& lengths,
                         const std::vector<PaddingItem>& gaps) {
  static const std::vector<PaddingItem> kDefaultLengths = {{100, 111, 1111}, {50, 0, 3333}};
  static const std::vector<PaddingItem> kDefaultGaps = {{75, 0, 111}};
  const bool defaults = lengths.empty();
  PaddingPlan plan;
  for (const PaddingItem& item : defaults ? kDefaultLengths : lengths) {
    const int64_t drawn =
        item.probability >= RandBetween(0, 100) ? RandBetween(item.min, item.max) : 0;
    plan.lengths.push_back(size_t(std::max<int64_t>(drawn, 0)));
    plan.total += plan.lengths.back();
  }
  for (const PaddingItem& item : defaults ? kDefaultGaps : gaps) {
    const int64_t drawn =
        item.probability >= RandBetween(0, 100) ? RandBetween(item.min, item.max) : 0;
    // A pause of a hello bounded so that it can't hold the task for good, nor overflow.
    plan.gaps.push_back(std::chrono::milliseconds(std::clamp<int64_t>(drawn, 0, kMaxGapMs)));
  }
  return plan;
}

Status WriteInPieces(Stream& stream, ByteView message, size_t fixed, const PaddingPlan& plan) {
  for (size_t i = 0; i < plan.lengths.size(); ++i) {
    const size_t size = std::min(message.size(), (i == 0 ? fixed : 0) + plan.lengths[i]);
    if (size > 0 || i == 0) TRY(stream.Write(message.first(size)));
    message = message.subspan(size);
    if (i < plan.gaps.size() && plan.gaps[i] > Duration::zero()) Sleep(plan.gaps[i]);
  }
  if (!message.empty()) TRY(stream.Write(message));
  return {};
}

}  // namespace kestrune::vless::encryption
