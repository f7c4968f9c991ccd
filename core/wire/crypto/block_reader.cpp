/*
 * Serves the reads that cannot be met from the current piece alone, by copying the ends of pieces
 * together until a block is full or the message ends.
 */
#include "core/wire/crypto/block_reader.h"

#include "core/wire/crypto/secret.h"

namespace kestrune::crypto {

BlockReader::~BlockReader() {
  if (gathered_any_) Wipe(gathered_);
}

ByteView BlockReader::Gather(size_t block) {
  size_t size = 0;
  while (size < block) {
    if (piece_.empty()) {
      if (rest_.empty()) break;
      piece_ = rest_.front();
      rest_ = rest_.subspan(1);
    } else if (size == 0 && piece_.size() >= block) {
      // Next finds a whole block here, so it does not call back into Gather.
      return Next(block);
    } else {
      const size_t taken = CopyBytes(MutableBytes(gathered_).subspan(size, block - size), piece_);
      size += taken;
      piece_ = piece_.subspan(taken);
    }
  }
  gathered_any_ = gathered_any_ || size > 0;
  return ByteView(gathered_).first(size);
}

}  // namespace kestrune::crypto
