#include "tests/support/mieru/peer_segments.h"

#include <bit>

#include "core/wire/crypto/aead.h"

namespace kestrune::test {
namespace {

// Lays the low bits of `value` into the set bits of `mask`, lowest first.
uint64_t DepositBits(uint64_t value, uint64_t mask) {
  uint64_t out = 0;
  for (; mask != 0; mask &= mask - 1, value >>= 1) {
    if ((value & 1) != 0) out |= mask & -mask;
  }
  return out;
}

}  // namespace

Bytes SpreadBody(ByteView body, const Spread& spread) {
  const size_t per_chunk = spread.mode + 3;
  const uint64_t mask = uint64_t(spread.half_mask) << 32 | spread.half_mask;
  Bytes out;
  for (size_t index = 0, at = 0; at < body.size(); ++index, at += per_chunk) {
    const unsigned steps = index % 64;
    const uint64_t turned = spread.rotation < 16
                                ? std::rotr(mask, int(steps * spread.rotation % 64))
                                : std::rotl(mask, int(steps * (spread.rotation / 16) % 64));
    const size_t count = std::min(per_chunk, body.size() - at);
    uint64_t value = 0;
    for (size_t i = 0; i < count; ++i) value = value << 8 | body[at + i];
    // In a short chunk the mask's bits above the body's are padding too.
    uint64_t used = 0;
    for (uint64_t rest = turned; rest != 0 && std::popcount(used) < int(count * 8);
         rest &= rest - 1)
      used |= rest & -rest;
    const uint64_t word = DepositBits(value, used) | (spread.padding_bit ? ~used : 0);
    std::array<uint8_t, 8> chunk;
    StoreBigEndian<uint64_t>(chunk, word);
    Append(out, chunk);
  }
  return out;
}

PeerSegments::PeerSegments(const mieru::Key& key, const mieru::Nonce& nonce)
    : key_(key), stream_nonce_(nonce) {}

PeerSegments::PeerSegments(const mieru::Key& key, std::string user)
    : key_(key), user_(std::move(user)) {}

Bytes PeerSegments::Next(mieru::Metadata metadata, ByteView payload,
                         const std::optional<Spread>& spread) {
  using mieru::SegmentType;
  metadata.payload_len = uint16_t(payload.size());
  if (spread) {
    metadata.type = metadata.type == SegmentType::kDataClientToServer
                        ? SegmentType::kDataClientToServerLowEntropy
                        : SegmentType::kDataServerToClientLowEntropy;
    metadata.low_entropy_mode = spread->mode;
    metadata.half_mask = spread->half_mask;
    metadata.mask_rotation = spread->rotation;
    metadata.extracted_len = uint16_t(payload.size());
    const size_t per_chunk = spread->mode + 3;
    metadata.payload_len = uint16_t((payload.size() + per_chunk - 1) / per_chunk * 8);
  }
  auto aead = std::move(*crypto::Aead::New(crypto::AeadKind::kXChaCha20Poly1305, key_));
  mieru::Nonce nonce = stream_nonce_ ? *stream_nonce_ : mieru::NewNonce(user_);
  Bytes out;
  if (!stream_nonce_ || !nonce_sent_) Append(out, nonce);
  nonce_sent_ = true;
  Append(out, aead.SealCopy(nonce, mieru::EncodeMetadata(metadata)));
  if (stream_nonce_) mieru::Increment(nonce);
  out.resize(out.size() + (metadata.IsSession() ? 0 : metadata.prefix_len));
  if (!payload.empty()) {
    Bytes sealed = aead.SealCopy(nonce, payload);
    if (stream_nonce_) mieru::Increment(nonce);
    if (spread) {
      const ByteView body = ByteView(sealed).first(payload.size());
      Bytes spread_out = SpreadBody(body, *spread);
      Append(spread_out, ByteView(sealed).last(mieru::kTagSize));
      sealed = std::move(spread_out);
    }
    Append(out, sealed);
  }
  out.resize(out.size() + metadata.suffix_len);
  if (stream_nonce_) stream_nonce_ = nonce;
  return out;
}

std::vector<Bytes> LowEntropyData(PeerSegments& peer, mieru::SegmentType type, uint32_t id,
                                  ByteView plain) {
  const size_t half = plain.size() / 2;
  const mieru::Metadata data{.type = type,
                             .timestamp = mieru::CurrentMinute(),
                             .session_id = id,
                             .unack_seq = 1,
                             .window = 4096};
  mieru::Metadata first = data, second = data;
  first.seq = 1;
  second.seq = 2;
  return {
      peer.Next(first, plain.first(half), Spread{.mode = 1, .rotation = 16, .padding_bit = true}),
      peer.Next(second, plain.subspan(half),
                Spread{.mode = 4, .half_mask = 0xfffffff0, .rotation = 5})};
}

}  // namespace kestrune::test
