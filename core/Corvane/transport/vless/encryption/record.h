// The record layer of VLESS encryption: after the handshake, the stream travels in records that
// look like TLS 1.3 application data, a 5-byte header and a sealed body. In the "random" mode a
// further layer, XorConn, masks those headers on the wire.
//
// A connection has one reader and one writer, as every stream. Both ends are made by the handshake.
#pragma once

#include <functional>
#include <optional>

#include "core/runtime/stream_layer.h"
#include "core/wire/crypto/aead.h"
#include "core/wire/crypto/key_stream.h"
#include "core/wire/crypto/secret.h"
#include "core/wire/framing/framed_stream.h"

namespace kestrune::vless::encryption {

inline constexpr size_t kRecordHeaderSize = 5;
inline constexpr size_t kMaxRecordPayload = 8192;
inline constexpr size_t kTagSize = crypto::Aead::kTagSize;
inline constexpr size_t kMinRecordBody = 17;
inline constexpr size_t kMaxRecordBody = 17000;
using Nonce = std::array<uint8_t, 12>;
inline constexpr Nonce kLastNonce = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                     0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

inline constexpr ErrorCode kErrInvalidHeader{"invalid header"};

// An AEAD keyed from `key` in the context `context`, which counts its own nonce: each message
// without an explicit nonce first adds one to it, so the first is 00..01.
class CountingAead {
 public:
  CountingAead(ByteView context, ByteView key, bool use_aes);

  // The ciphertext and tag, plain.size() + kTagSize bytes, into `out`.
  void Seal(MutableBytes out, ByteView plain, ByteView aad = {});
  void SealWith(const Nonce& nonce, MutableBytes out, ByteView plain);
  Result<MutableBytes> Open(MutableBytes out, ByteView sealed, ByteView aad = {});
  Result<MutableBytes> OpenWith(const Nonce& nonce, MutableBytes out, ByteView sealed);

  Bytes SealCopy(ByteView plain) {
    Bytes sealed(plain.size() + kTagSize);
    Seal(sealed, plain);
    return sealed;
  }

  // When the next message is the last under this key.
  bool AtLastNonce() const { return nonce_ == kLastNonce; }

 private:
  const Nonce& Advance();

  crypto::Aead aead_;
  Nonce nonce_{};
};

// AES-256 in counter mode from `iv`, keyed from `key`.
crypto::KeyStream NewCtr(ByteView key, ByteView iv);

// The body length that a record header announces.
Result<size_t> DecodeHeader(ByteView header);

// Masks the header of each record that it carries, in each direction by itself, and passes the
// bytes between headers as they are. `*_skip` bytes pass first.
class XorConn final : public StreamLayer {
 public:
  XorConn(StreamPtr inner, crypto::KeyStream out_ctr, std::optional<crypto::KeyStream> in_ctr,
          size_t out_skip, size_t in_skip);

  // For the 0-RTT client, which learns the incoming key from the server's first bytes. Until then
  // reads stop at those bytes.
  void SetPeerCtr(crypto::KeyStream ctr) { in_.ctr = std::move(ctr); }

  Result<size_t> Read(MutableBytes buffer) override;
  Status Write(ByteView bytes) override;
  Status WaitReadable() override { return inner_->WaitReadable(); }
  void Abort() override { inner_->Abort(); }

 private:
  struct Direction {
    std::optional<crypto::KeyStream> ctr;
    size_t skip;
    std::array<uint8_t, kRecordHeaderSize> header{};
    size_t collected = 0;
  };
  // `mask` says whether the bytes are masked after their header byte is taken (writing) or before.
  static void Walk(Direction& direction, MutableBytes bytes, bool mask_after);

  Direction out_;
  Direction in_;
};

// The keys and state with which the handshake leaves a connection.
struct CommonConnSetup {
  bool use_aes = true;
  crypto::Secret united_key;
  Bytes pre_write;  // sent in front of the first record
  std::optional<CountingAead> aead;
  std::optional<CountingAead> peer_aead;  // none for the 0-RTT client, until the server's prefix
  size_t peer_padding = 0;                // a sealed body to take before the first record
  // Called when the first thing the peer sends is not a record: a 0-RTT client's ticket was
  // refused.
  std::function<void()> refused;
  XorConn* xor_conn = nullptr;  // beneath, for a 0-RTT client
};

inline constexpr ErrorCode kErrNewHandshakeNeeded{"new handshake needed"};

class CommonConn final : public FramedStream {
 public:
  CommonConn(StreamPtr inner, CommonConnSetup setup);

  Status Write(ByteView bytes) override;
  // The records tell nothing of the stream's end, which the connection beneath tells: a stream
  // that broke lets the peer know so through it.
  void Abort() override { inner_->Abort(); }

  // For a flow that leaves the encryption and goes on in the stream beneath. `Unread` is what has
  // been opened and not yet read.
  Stream& Beneath() { return *inner_; }
  size_t Unread() const { return PayloadLeft(); }

 private:
  Result<size_t> NextFrame(MutableBytes out) override;

  CommonConnSetup setup_;
};

// The lengths and pauses of a padded hello.
struct PaddingItem {
  int64_t probability;
  int64_t min;
  int64_t max;
};
struct PaddingPlan {
  size_t total = 0;
  std::vector<size_t> lengths;
  std::vector<Duration> gaps;
};
PaddingPlan CreatPadding(const std::vector<PaddingItem>& lengths,
                         const std::vector<PaddingItem>& gaps);
// In [min(a, b), max(a, b)), or `a` when they are equal.
int64_t RandBetween(int64_t a, int64_t b);

// Writes `message` in the pieces of `plan`, whose first also holds the `fixed` bytes before the
// padding, with the plan's pauses after them.
Status WriteInPieces(Stream& stream, ByteView message, size_t fixed, const PaddingPlan& plan);

}  // namespace kestrune::vless::encryption
