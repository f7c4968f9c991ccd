// The grid codec: every payload byte travels as four hint bytes, each revealing one cell (position
// and value) of a 4 by 4 Sudoku grid, and the four together single out one of the 288 grids. Which
// grid stands for which byte is a permutation derived from the key. The layout decides what the
// hint bytes look like (printable ASCII, or binary with two fixed bits) and which bytes are
// padding.
//
// A Table is built once per key and pattern, when a configuration is loaded, and is then shared
// read-only by every connection. A SudokuRand belongs to one writer and is used under its lock.
// Where the processor has AVX2, the encoder and the reader take many bytes at a time
// (encode_avx2.h, decode_avx2.h) and give the same bytes as their plain loops. A configuration may
// name many servers of which few are used, so a Table's encodings and the lookup tables of the
// readers and of the fast encoder, most of its size, are each built at the table's first read or
// encoding that needs them.
#pragma once

#include <memory>
#include <mutex>
#include <span>

#include "base/bytes.h"
#include "base/result.h"
#include "core/runtime/buffer.h"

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
  // The one byte that is a hint though it fails the mask (the ASCII layout's line feed), else
  // `hint_value`.
  uint8_t hint_extra = 0;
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

  // Each byte's encodings, one byte's after another.
  struct GroupList {
    std::vector<HintGroup> groups;
    std::array<uint32_t, 257> first{};

    std::span<const HintGroup> Of(uint8_t byte) const {
      return {groups.data() + first[byte], groups.data() + first[byte + 1]};
    }
  };
  const GroupList& AllEncodings() const;
  std::span<const HintGroup> Encodings(uint8_t byte) const { return AllEncodings().Of(byte); }
  // The byte of four hint bytes, in any order, if they are one of ours.
  std::optional<uint8_t> Decode(uint8_t a, uint8_t b, uint8_t c, uint8_t d) const;
  std::optional<uint8_t> Decode(uint32_t decode_key) const;
  // Decodes each four hint bytes of `hints` into a byte of `out`, which has room for them all;
  // false, with `out` undefined, if some four are not one of ours.
  bool DecodeGroups(ByteView hints, uint8_t* out) const;
  const ByteLayout& layout() const { return *layout_; }
  const std::vector<uint8_t>& padding_pool() const { return layout_->padding_pool; }
  bool IsASCII() const { return layout_->name == "ascii"; }
  uint32_t Hint() const { return hint_; }
  // What the encoder's fast loop looks up (avx2::EncoderTables): each byte's encodings at 128 times
  // the byte, and a bit for each byte set where it has 128 rather than 12.
  struct WideGroups {
    std::vector<uint32_t> groups;
    std::array<uint8_t, 32> many{};
  };
  // The fast loops' tables, built by the first call, once however many threads call at once, and
  // read-only from then on. Null where the processor has no fast loop, or where the table does not
  // fit one: should a byte have neither 12 nor 128 encodings, or the groups not fit the slots
  // (avx2::GroupSlots).
  const WideGroups* FastEncodings() const;
  const uint32_t* FastGroupSlots() const;
  // The bytes that the tables built at first use hold so far; only while no other thread uses the
  // table.
  size_t LazyTablesSize() const;
  // The table of the server-to-client direction: this one when both use one layout.
  const Table& Opposite() const;

 private:
  static Result<std::shared_ptr<Table>> NewSingle(std::string_view key, std::string_view mode,
                                                  std::string_view pattern);

  int64_t seed_ = 0;  // of the grids' shuffle, from the key
  mutable std::once_flag encodings_built_;
  mutable GroupList encodings_;
  void EnterEncodings() const;
  mutable std::once_flag wide_groups_built_;
  mutable WideGroups wide_groups_;  // no groups where they do not fit
  void EnterWideGroups() const;
  std::optional<uint8_t> Find(const uint64_t* slots, uint64_t key) const;

  // A group is found by the cells that its hints name and the values there, three bits a cell
  // holding the value plus one: the OR of its hints' keys, the same in whatever order they come.
  // Only a group of four distinct cells has all four of its cells set.
  std::array<uint64_t, 256> hint_key_{};  // 0 for a byte that is no hint of ours
  // An open-addressed set of the groups' keys, each with its byte in the top eight bits; 0 is
  // an empty slot. Built by the first call of Slots(), once however many threads call at once.
  mutable std::once_flag slots_built_;
  mutable std::vector<uint64_t> slots_;
  mutable size_t slot_mask_ = 0;
  void EnterSlots() const;
  const uint64_t* Slots() const;
  // The groups again, where the fast reader looks for them (avx2::GroupSlots), by the multipliers
  // with which they fit; empty where they fit by none, and the reader goes by `slots_`.
  mutable std::once_flag group_slots_built_;
  mutable std::vector<uint32_t> group_slots_;
  mutable std::array<uint32_t, 2> group_multipliers_{};
  void EnterGroupSlots() const;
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

// The draws that a generator of 64-bit outputs gives: a 32-bit draw takes an output's high half and
// keeps its low half for the next.
template <typename Generator>
class HalfDraws {
 public:
  bool HasCached() const { return have_cached_; }
  uint32_t Uint32() {
    if (have_cached_) {
      have_cached_ = false;
      return cached_;
    }
    const uint64_t value = static_cast<Generator&>(*this).Uint64();
    cached_ = uint32_t(value);
    have_cached_ = true;
    return uint32_t(value >> 32);
  }
  // 0 for n below 2.
  int Intn(int n) { return n < 2 ? 0 : int((uint64_t(Uint32()) * uint64_t(n)) >> 32); }

 protected:
  uint32_t cached_ = 0;
  bool have_cached_ = false;
};

// xorshift64*, for padding and the choice of encodings; never for anything secret.
class SudokuRand : public HalfDraws<SudokuRand> {
 public:
  // From the system's random source.
  static SudokuRand NewSeeded();
  explicit SudokuRand(uint64_t seed);

  static constexpr uint64_t kMultiplier = 0x2545F4914F6CDD1DULL;

  uint64_t Uint64() {
    have_cached_ = false;
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return state_ * kMultiplier;
  }

 private:
  friend class BlockRand;

  uint64_t state_;
};

// The padding probability as a threshold for Uint32, drawn once between the percentages.
uint64_t PickPaddingThreshold(SudokuRand& rand, int min_percent, int max_percent);

// The room that encoding `size` payload bytes needs: the most that they take, and what the fast
// loop may write beyond them.
size_t EncodedSizeBound(size_t size, uint64_t threshold);
// The loops that encode: the fastest that the processor has, or the plain one that every processor
// runs. Both give the same bytes.
enum class EncoderPath { kFastest, kPlain };
// Encodes a piece of one write into `out`, which has room for EncodedSizeBound, and gives the end
// of what it wrote. The padding that may follow a write's last byte comes with its `last` piece.
uint8_t* EncodeSudokuPiece(uint8_t* out, const Table& table, SudokuRand& rand, uint64_t threshold,
                           ByteView payload, bool last, EncoderPath path = EncoderPath::kFastest);
// Encodes into `out`, which it replaces. With a threshold of 0 there is no padding.
void EncodeSudokuPayload(Buffer& out, const Table& table, SudokuRand& rand, uint64_t threshold,
                         ByteView payload);

}  // namespace kestrune::sudoku
