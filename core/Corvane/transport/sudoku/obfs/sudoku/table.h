// The grid codec: every payload byte travels as four hint bytes, each revealing one cell (position
// and value) of a 4 by 4 Sudoku grid, and the four together single out one of the 288 grids. Which
// grid stands for which byte is a permutation derived from the key. The layout decides what the
// hint bytes look like (printable ASCII, or binary with two fixed bits) and which bytes are
// padding.
//
// A Table is built once per key and pattern, when a configuration is loaded, and is then shared
// read-only by every connection. A SudokuRand belongs to one writer and is used under its lock.
#pragma once

#include <memory>

#include "base/bytes.h"
#include "base/result.h"

namespace kestrune::sudoku {

using Grid = std::array<uint8_t, 16>;
// The 288 grids in lexicographic order of their cells.
std::vector<Grid> GenerateAllGrids();

enum class LayoutKind { kAscii, kEntropy };

struct AsciiModes {
  LayoutKind up;
  LayoutKind down;
};
// The table type: "ascii", "entropy", their "prefer_" forms, or "up_X_down_Y".
Result<AsciiModes> ParseASCIIMode(std::string_view text);
// "prefer_ascii", "prefer_entropy", "up_ascii_down_entropy" or "up_entropy_down_ascii".
Result<std::string> NormalizeASCIIMode(std::string_view text);

struct ByteLayout {
  std::string name;
  uint8_t hint_mask = 0;
  uint8_t hint_value = 0;
  uint8_t pad_marker = 0;
  std::vector<uint8_t> padding_pool;
  std::array<bool, 256> hint_table{};
  std::array<std::array<uint8_t, 16>, 4> encode_hint{};  // [value - 1][cell]
  std::array<uint8_t, 64> encode_group{};
  std::array<uint8_t, 256> decode_group{};
  std::array<bool, 256> group_valid{};

  bool IsHint(uint8_t byte) const { return hint_table[byte]; }
};
using ByteLayoutPtr = std::shared_ptr<const ByteLayout>;

Result<ByteLayoutPtr> NewAsciiLayout();
Result<ByteLayoutPtr> NewEntropyLayout();
// Eight symbols, two x, two p and four v, from the most significant bit down.
Result<ByteLayoutPtr> NewCustomLayout(std::string_view pattern);

// The decode key of four hint bytes, whatever their order.
uint32_t DecodeKey(uint8_t a, uint8_t b, uint8_t c, uint8_t d);

class Table;
using TablePtr = std::shared_ptr<const Table>;

class Table {
 public:
  using HintGroup = std::array<uint8_t, 4>;

  // The client-to-server table; the other direction is its Opposite().
  static Result<TablePtr> NewWithCustom(std::string_view key, std::string_view table_type,
                                        std::string_view custom_pattern);

  const std::vector<HintGroup>& Encodings(uint8_t byte) const { return encode_[byte]; }
  // The byte of four hint bytes, in any order, if they are one of ours.
  std::optional<uint8_t> Decode(uint8_t a, uint8_t b, uint8_t c, uint8_t d) const;
  std::optional<uint8_t> Decode(uint32_t decode_key) const;
  const ByteLayout& layout() const { return *layout_; }
  const std::vector<uint8_t>& padding_pool() const { return layout_->padding_pool; }
  bool IsASCII() const { return layout_->name == "ascii"; }
  uint32_t Hint() const { return hint_; }
  // The table of the server-to-client direction: this one when both use one layout.
  const Table& Opposite() const;

 private:
  static Result<std::shared_ptr<Table>> NewSingle(std::string_view key, std::string_view mode,
                                                  std::string_view pattern);

  std::array<std::vector<HintGroup>, 256> encode_;
  void Enter(const HintGroup& group, uint8_t byte);

  // A group is looked up by its set of cells and the values at them, in cell order.
  static constexpr size_t kCellSets = 1820;
  std::array<uint8_t, 256> hint_cell_{};   // 0xff for a byte that is no hint of ours
  std::array<uint8_t, 256> hint_value_{};  // value - 1
  std::vector<uint8_t> decode_;            // [cell set][values]
  std::vector<uint64_t> present_;          // a bit for each entry of decode_
  ByteLayoutPtr layout_;
  std::shared_ptr<const Table> opposite_;     // the down table, held by the up table
  std::weak_ptr<const Table> opposite_back_;  // and the way back
  uint32_t hint_ = 0;
};

// Opposite(), sharing the ownership of `table`.
TablePtr OppositeOf(const TablePtr& table);

// Joins the label, key, type and patterns and hashes them: the fingerprint both peers compute.
uint32_t TableHintFingerprint(std::string_view key, std::string_view type,
                              std::string_view up_pattern, std::string_view down_pattern);

// xorshift64*, for padding and the choice of encodings; never for anything secret.
class SudokuRand {
 public:
  // From the system's random source.
  static SudokuRand NewSeeded();
  explicit SudokuRand(uint64_t seed);

  uint64_t Uint64();
  uint32_t Uint32();
  // 0 for n below 2.
  int Intn(int n);

 private:
  uint64_t state_;
  uint32_t cached_ = 0;
  bool have_cached_ = false;
};

// The padding probability as a threshold for Uint32, drawn once between the percentages.
uint64_t PickPaddingThreshold(SudokuRand& rand, int min_percent, int max_percent);

// Encodes into `out`, which is overwritten from its start. With a threshold of 0 there is no
// padding.
void EncodeSudokuPayload(Bytes& out, const Table& table, SudokuRand& rand, uint64_t threshold,
                         ByteView payload);

}  // namespace kestrune::sudoku
