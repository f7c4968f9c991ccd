// Forward error correction between KCP and the packet cipher. Every datagram of KCP becomes a data
// shard; after each `data` of them come `parity` parity shards, so that a group that lost no more
// than `parity` datagrams is whole again.
//
//   seqid (4, little-endian) | flag (2) | data only: size (2) = 2 + KCP bytes | KCP bytes or parity
//
// For one task at a time.
#pragma once

#include <deque>

#include "base/clock.h"
#include "core/runtime/buffer.h"
#include "core/wire/kcp/reed_solomon.h"

namespace kestrune::kcp {

inline constexpr size_t kFecHeaderSize = 6;
inline constexpr size_t kFecDataHeaderSize = 8;
inline constexpr uint16_t kFecData = 0xf1;
inline constexpr uint16_t kFecParity = 0xf2;

// Whether a datagram (after the cipher) is a shard rather than bare KCP, whose command byte and
// fragment count can never read so.
bool IsFecPacket(ByteView packet);

class FecEncoder {
 public:
  explicit FecEncoder(ReedSolomon code);

  // Appends the data shard of `kcp` and, after each full group, its parity shards. Each begins
  // with `headroom` bytes for the cipher.
  void Encode(ByteView kcp, size_t headroom, std::vector<Buffer>& out);
  // Lets go of a group that has waited too long to get parity anyway.
  void Idle();

 private:
  void Advance() { next_ = (next_ + 1) % paws_; }

  ReedSolomon code_;
  uint32_t paws_;
  uint32_t next_ = 0;
  size_t count_ = 0;           // data shards of the group so far
  std::vector<Buffer> group_;  // their size fields and KCP bytes, while parity may still come
  size_t longest_ = 0;
  TimePoint group_started_{};
};

class FecDecoder {
 public:
  explicit FecDecoder(ReedSolomon code);

  // Keeps a shard (seqid onwards) and gives the KCP bytes of the data shards that it rebuilds.
  void Decode(ByteView packet, std::vector<Buffer>& rebuilt);
  // Gives up groups that have long waited for their missing shards.
  void Idle();

 private:
  struct Group {
    uint32_t id = 0;
    TimePoint touched{};
    std::vector<Buffer> shards;  // from the size field, or the parity bytes
    size_t count = 0;
    bool done = false;
  };
  Group* Find(uint32_t id);

  ReedSolomon code_;
  uint32_t paws_;
  uint32_t groups_;
  std::deque<Group> recent_;
  uint32_t newest_ = 0;
  bool any_ = false;
};

}  // namespace kestrune::kcp
