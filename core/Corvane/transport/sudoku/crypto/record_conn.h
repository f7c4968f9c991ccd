// The record layer: the payload in authenticated records, each numbered by an epoch and a sequence
// number that are its nonce and associated data. Each epoch's key comes from a base key per
// direction; the sender moves to a new epoch after every 32 MiB, and the receiver refuses records
// replayed, reordered or far ahead. "none" passes bytes through unframed.
//
// One reader and one writer at a time; Rekey waits for both and may come from either task.
#pragma once

#include <optional>

#include "core/runtime/buffered_conn.h"
#include "core/runtime/sync.h"
#include "core/wire/crypto/aead.h"

namespace kestrune::sudoku {

inline constexpr size_t kRecordHeaderSize = 14;
inline constexpr size_t kMaxRecordPayload = 65535 - 12 - crypto::Aead::kTagSize;
inline constexpr uint64_t kEpochBytes = 32 << 20;
inline constexpr uint32_t kMaxEpochJump = 8;

class RecordConn final : public StreamLayer {
 public:
  // An empty method is "chacha20-poly1305". An unknown one fails at the first record.
  static Result<std::shared_ptr<RecordConn>> New(StreamPtr inner, std::string_view method,
                                                 ByteView send_base, ByteView receive_base);

  // Both directions start afresh under the new bases; unread payload is dropped.
  Status Rekey(ByteView send_base, ByteView receive_base);

  Result<size_t> Read(MutableBytes buffer) override;
  Status Write(ByteView bytes) override;
  Status WaitReadable() override;
  // The records tell nothing of the stream's end, which the connection beneath tells: a stream
  // that broke lets the peer know so through it.
  void Abort() override { inner_->Abort(); }
  StreamBase* Upstream() override { return reader_->Upstream(); }

  explicit RecordConn(StreamPtr inner, std::string method);

 private:
  struct Direction {
    crypto::Secret base;
    std::optional<crypto::Aead> aead;
    uint32_t aead_epoch = 0;
  };

  Status CheckBases(ByteView send_base, ByteView receive_base) const;
  void ResetLocked(ByteView send_base, ByteView receive_base);
  Status UseEpoch(Direction& direction, uint32_t epoch) const;
  Status CheckPosition(uint32_t epoch, uint64_t sequence) const;

  const std::string method_;
  const BufferedConnPtr reader_;

  Mutex write_mutex_;
  Direction send_;
  uint32_t send_epoch_ = 0;
  uint64_t send_seq_ = 0;
  uint64_t send_bytes_ = 0;
  uint32_t epoch_updates_ = 0;
  Bytes frame_;

  Mutex read_mutex_;
  Direction receive_;
  uint32_t receive_epoch_ = 0;
  uint64_t receive_seq_ = 0;
  bool receive_started_ = false;
  Buffer unread_;
};

// Keys given as hexadecimal: one Ed25519 scalar (32 bytes), or two (64 bytes) that add up to it.
using EdPoint = std::array<uint8_t, 32>;
Result<EdPoint> RecoverPublicKey(std::string_view hex);
std::string EncodePoint(const EdPoint& point);
bool IsValidPoint(ByteView encoding);

}  // namespace kestrune::sudoku
