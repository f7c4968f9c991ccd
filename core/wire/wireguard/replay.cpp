#include "core/wire/wireguard/replay.h"

namespace kestrune::wireguard {

bool ReplayWindow::Accept(uint64_t counter, uint64_t limit) {
  if (counter >= limit) return false;
  const uint64_t block = counter / 64;
  if (!any_ || counter > last_) {
    const uint64_t current = any_ ? last_ / 64 : 0;
    uint64_t gap = any_ ? block - current : kBlocks;
    if (gap > kBlocks) gap = kBlocks;
    for (uint64_t i = 1; i <= gap; ++i) blocks_[(current + i) % kBlocks] = 0;
    last_ = counter;
    any_ = true;
  } else if (last_ - counter > kWindowSize) {
    return false;
  }
  uint64_t& bits = blocks_[block % kBlocks];
  const uint64_t bit = uint64_t(1) << (counter % 64);
  if (bits & bit) return false;
  bits |= bit;
  return true;
}

}  // namespace kestrune::wireguard
