// The constants that every Sudoku peer of ours must share and that no outside peer fixes for us:
// the label of the table fingerprint (17 bytes), the label of the record keys (14 bytes), the label
// of the tunnel tokens (24 bytes), and the start words and zero-seed replacements of the generators
// that shuffle the grids and pad the stream. Changing any of them splits our peers into ones that
// no longer understand each other. Only our own clients and servers speak with these values.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace kestrune::sudoku {

inline constexpr std::string_view kTableHintLabel = "sudoku-table-hint";
inline constexpr std::string_view kRecordKeyLabel = "kestrune-epoch";
inline constexpr std::string_view kTunnelTokenLabel = "kestrune-tunnel-token-v1";
static_assert(kTableHintLabel.size() == 17 && kRecordKeyLabel.size() == 14 &&
              kTunnelTokenLabel.size() == 24);

// The lagged Fibonacci generator's 607 start words. Word i is the first 8 bytes, big-endian, of
// SHA-256 of "kestrune-shuffle-" followed by i in decimal; they are derived once, on first use.
inline constexpr size_t kShuffleWords = 607;
const std::array<uint64_t, kShuffleWords>& ShuffleStartWords();

// Stand in for a seed of zero: the shuffle's (below 2^31 - 1) and the padding generator's.
inline constexpr int64_t kShuffleZeroSeed = 0x2f6b1d35;
inline constexpr uint64_t kPaddingZeroSeed = 0x9e3779b97f4a7c15;

}  // namespace kestrune::sudoku
