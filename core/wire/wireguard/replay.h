// The sliding window that refuses a transport counter seen before or fallen too far behind. One
// per key pair; the caller serialises calls.
#pragma once

#include <array>
#include <cstdint>

namespace kestrune::wireguard {

class ReplayWindow {
 public:
  static constexpr uint64_t kBlocks = 128;
  // Counters this far behind the highest are still accepted once.
  static constexpr uint64_t kWindowSize = (kBlocks - 1) * 64;

  // Whether `counter` is new, and below `limit`; it is then marked as seen.
  bool Accept(uint64_t counter, uint64_t limit);

 private:
  uint64_t last_ = 0;
  bool any_ = false;
  std::array<uint64_t, kBlocks> blocks_{};
};

}  // namespace kestrune::wireguard
