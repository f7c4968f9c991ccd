// A message in pieces, read block by block, for the AEAD cores that work on blocks of up to 32
// bytes. Where a run of whole blocks lies in one piece it is given where it lies; a block that
// spans pieces is gathered in a buffer of the reader's own, which is wiped at the end.
//
// A core writes each block's result only after it has read that block, so that a piece that
// already lies where its ciphertext goes is read before it is overwritten.
#pragma once

#include <span>

#include "base/bytes.h"

namespace kestrune::crypto {

class BlockReader {
 public:
  static constexpr size_t kMaxBlock = 32;

  explicit BlockReader(std::span<const ByteView> pieces) : rest_(pieces) {}
  ~BlockReader();
  BlockReader(const BlockReader&) = delete;
  BlockReader& operator=(const BlockReader&) = delete;

  // One or more whole blocks of `block` bytes, or the fewer bytes that end the message; empty
  // once all of it has been read.
  ByteView Next(size_t block) {
    if (piece_.size() < block) return Gather(block);
    const ByteView run = piece_.first(piece_.size() / block * block);
    piece_ = piece_.subspan(run.size());
    return run;
  }

 private:
  ByteView Gather(size_t block);

  std::span<const ByteView> rest_;  // the pieces after `piece_`
  ByteView piece_;                  // what is left of the piece being read
  std::array<uint8_t, kMaxBlock> gathered_;
  bool gathered_any_ = false;
};

}  // namespace kestrune::crypto
