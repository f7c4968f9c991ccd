#include "core/Corvane/transport/sudoku/obfs/sudoku/table.h"

#include <algorithm>
#include <bit>

#include "base/text.h"
#include "core/Corvane/transport/sudoku/labels.h"
#include "core/Corvane/transport/sudoku/obfs/sudoku/decode_avx2.h"
#include "core/Corvane/transport/sudoku/obfs/sudoku/encode_avx2.h"
#include "core/wire/crypto/digest.h"
#include "platform/random.h"

namespace kestrune::sudoku {
namespace {

constexpr size_t kGrids = 288;
using GridSet = std::array<uint64_t, (kGrids + 63) / 64>;

std::string Lower(std::string_view text) { return ToLower(Trim(text)); }

std::string QuoteChar(char c) {
  if (c >= 0x20 && c < 0x7f && c != '\\' && c != '\'') return fmt::format("'{}'", c);
  return fmt::format("'\\x{:02x}'", uint8_t(c));
}

// The generator that shuffles the grids: additive lagged Fibonacci, 607 words, tap 273.
class Shuffler {
 public:
  explicit Shuffler(int64_t seed) {
    constexpr int64_t kModulus = (int64_t{1} << 31) - 1;
    seed %= kModulus;
    if (seed < 0) seed += kModulus;
    if (seed == 0) seed = kShuffleZeroSeed;
    int64_t x = seed;
    const auto step = [&x] {
      const int64_t hi = x / 44488;
      const int64_t lo = x % 44488;
      x = 48271 * lo - 3399 * hi;
      if (x < 0) x += kModulus;
      return x;
    };
    for (int i = 0; i < 20; ++i) step();
    const auto& start = ShuffleStartWords();
    for (size_t i = 0; i < words_.size(); ++i) {
      uint64_t word = uint64_t(step()) << 40;
      word ^= uint64_t(step()) << 20;
      word ^= uint64_t(step());
      words_[i] = word ^ start[i];
    }
  }

  uint64_t Int63() {
    tap_ = tap_ == 0 ? words_.size() - 1 : tap_ - 1;
    feed_ = feed_ == 0 ? words_.size() - 1 : feed_ - 1;
    const uint64_t sum = words_[feed_] + words_[tap_];
    words_[feed_] = sum;
    return sum & ~(uint64_t{1} << 63);
  }

  // Uniform in [0, n).
  uint32_t Below(uint32_t n) {
    uint64_t product = uint64_t(uint32_t(Int63() >> 31)) * n;
    const uint32_t threshold = uint32_t(-n) % n;
    while (uint32_t(product) < threshold) product = uint64_t(uint32_t(Int63() >> 31)) * n;
    return uint32_t(product >> 32);
  }

 private:
  std::array<uint64_t, kShuffleWords> words_{};
  size_t tap_ = 0;
  size_t feed_ = kShuffleWords - 273;
};

void FillGroupBytes(ByteLayout& layout) {
  for (size_t g = 0; g < 64; ++g) layout.encode_group[g] = layout.encode_hint[g >> 4][g & 15];
  layout.group_valid = layout.hint_table;
  layout.hint_extra = layout.hint_value;
  for (int b = 0; b < 256; ++b) {
    if (layout.hint_table[b] && (b & layout.hint_mask) != layout.hint_value) layout.hint_extra = b;
  }
}

struct Symbols {
  std::vector<int> x, p, v;
};

Result<Symbols> ParsePattern(std::string_view pattern, std::string& normal) {
  for (const char c : Trim(pattern)) {
    if (c != ' ') normal += char(std::tolower(static_cast<unsigned char>(c)));
  }
  if (normal.size() != 8) return Fail("custom table must have 8 symbols, got {}", normal.size());
  Symbols symbols;
  for (size_t i = 0; i < 8; ++i) {
    const int bit = 7 - int(i);
    switch (normal[i]) {
      case 'x':
        symbols.x.push_back(bit);
        break;
      case 'p':
        symbols.p.push_back(bit);
        break;
      case 'v':
        symbols.v.push_back(bit);
        break;
      default:
        return Fail("invalid char {} in custom table", QuoteChar(normal[i]));
    }
  }
  if (symbols.x.size() != 2 || symbols.p.size() != 2 || symbols.v.size() != 4) {
    return Fail("custom table must contain exactly 2 x, 2 p, 4 v");
  }
  return symbols;
}

Result<ByteLayoutPtr> ResolveLayout(std::string_view mode, std::string_view pattern) {
  const std::string lowered = Lower(mode);
  if (lowered == "ascii" || lowered == "prefer_ascii") return NewAsciiLayout();
  if (lowered == "entropy" || lowered == "prefer_entropy" || lowered.empty()) {
    if (!Trim(pattern).empty()) return NewCustomLayout(pattern);
    return NewEntropyLayout();
  }
  return Fail("invalid ascii mode: {}", mode);
}

// Which grids hold `value` at `cell`, for every cell and value.
std::array<std::array<GridSet, 4>, 16> GridsByHint(const std::vector<Grid>& grids) {
  std::array<std::array<GridSet, 4>, 16> sets{};
  for (size_t g = 0; g < grids.size(); ++g) {
    for (size_t cell = 0; cell < 16; ++cell) {
      sets[cell][grids[g][cell] - 1][g / 64] |= uint64_t{1} << (g % 64);
    }
  }
  return sets;
}

const std::vector<std::array<uint8_t, 4>>& CellSets() {
  static const std::vector<std::array<uint8_t, 4>> sets = [] {
    std::vector<std::array<uint8_t, 4>> all;
    for (uint8_t a = 0; a < 16; ++a)
      for (uint8_t b = a + 1; b < 16; ++b)
        for (uint8_t c = b + 1; c < 16; ++c)
          for (uint8_t d = c + 1; d < 16; ++d) all.push_back({a, b, c, d});
    return all;
  }();
  return sets;
}

// The 24 orders of four things.
constexpr std::array<std::array<uint8_t, 4>, 24> kOrders = [] {
  std::array<std::array<uint8_t, 4>, 24> orders{};
  std::array<uint8_t, 4> order = {0, 1, 2, 3};
  for (auto& slot : orders) {
    slot = order;
    std::next_permutation(order.begin(), order.end());
  }
  return orders;
}();

}  // namespace

std::vector<Grid> GenerateAllGrids() {
  std::vector<Grid> grids;
  Grid grid{};
  const auto allowed = [&grid](size_t cell, uint8_t value) {
    const size_t row = cell / 4, column = cell % 4;
    for (size_t other = 0; other < cell; ++other) {
      const size_t r = other / 4, c = other % 4;
      const bool same_box = r / 2 == row / 2 && c / 2 == column / 2;
      if ((r == row || c == column || same_box) && grid[other] == value) return false;
    }
    return true;
  };
  const auto fill = [&](auto& self, size_t cell) -> void {
    if (cell == 16) return grids.push_back(grid);
    for (uint8_t value = 1; value <= 4; ++value) {
      if (!allowed(cell, value)) continue;
      grid[cell] = value;
      self(self, cell + 1);
    }
    grid[cell] = 0;
  };
  fill(fill, 0);
  return grids;
}

Result<AsciiModes> ParseASCIIMode(std::string_view text) {
  const std::string mode = Lower(text);
  if (mode == "ascii" || mode == "prefer_ascii")
    return AsciiModes{LayoutKind::kAscii, LayoutKind::kAscii};
  if (mode == "entropy" || mode == "prefer_entropy" || mode.empty()) {
    return AsciiModes{LayoutKind::kEntropy, LayoutKind::kEntropy};
  }
  const auto token = [](std::string_view part) -> std::optional<LayoutKind> {
    const std::string lowered = Lower(part);
    if (lowered == "ascii" || lowered == "prefer_ascii") return LayoutKind::kAscii;
    if (lowered == "entropy" || lowered == "prefer_entropy" || lowered.empty()) {
      return LayoutKind::kEntropy;
    }
    return std::nullopt;
  };
  if (std::string_view rest = mode; rest.starts_with("up_")) {
    rest.remove_prefix(3);
    const size_t split = rest.find("_down_");
    if (split != std::string_view::npos) {
      const auto up = token(rest.substr(0, split));
      const auto down = token(rest.substr(split + 6));
      if (up && down) return AsciiModes{*up, *down};
    }
  }
  return Fail("invalid ascii mode: {}", text);
}

Result<std::string> NormalizeASCIIMode(std::string_view text) {
  const AsciiModes modes = TRY(ParseASCIIMode(text));
  if (modes.up == modes.down) {
    return std::string(modes.up == LayoutKind::kAscii ? "prefer_ascii" : "prefer_entropy");
  }
  return std::string(modes.up == LayoutKind::kAscii ? "up_ascii_down_entropy"
                                                    : "up_entropy_down_ascii");
}

Result<ByteLayoutPtr> NewAsciiLayout() {
  static const ByteLayoutPtr ascii = [] {
    auto layout = std::make_shared<ByteLayout>();
    layout->name = "ascii";
    layout->hint_mask = layout->hint_value = 0x40;
    layout->pad_marker = 0x3f;
    for (uint8_t b = 0x20; b <= 0x3f; ++b) layout->padding_pool.push_back(b);
    for (int b = 0; b < 256; ++b) {
      if (b & 0x40) {
        layout->hint_table[b] = true;
        layout->decode_group[b] = b & 0x3f;
      }
    }
    layout->hint_table[0x0a] = true;
    layout->decode_group[0x0a] = 0x3f;
    for (int v = 0; v < 4; ++v) {
      for (int c = 0; c < 16; ++c) {
        const uint8_t byte = 0x40 | (v << 4) | c;
        layout->encode_hint[v][c] = byte == 0x7f ? 0x0a : byte;
      }
    }
    FillGroupBytes(*layout);
    return layout;
  }();
  return ascii;
}

Result<ByteLayoutPtr> NewEntropyLayout() {
  static const ByteLayoutPtr entropy = [] {
    auto layout = std::make_shared<ByteLayout>();
    layout->name = "entropy";
    layout->hint_mask = 0x90;
    layout->hint_value = 0;
    layout->pad_marker = 0x80;
    for (uint8_t i = 0; i < 8; ++i) {
      layout->padding_pool.push_back(0x80 + i);
      layout->padding_pool.push_back(0x10 + i);
    }
    for (int b = 0; b < 256; ++b) {
      if ((b & 0x90) == 0) {
        layout->hint_table[b] = true;
        layout->decode_group[b] = (((b >> 5) * 16) & 0x30) | (b & 0x0f);
      }
    }
    for (int v = 0; v < 4; ++v) {
      for (int c = 0; c < 16; ++c) layout->encode_hint[v][c] = (v << 5) | c;
    }
    FillGroupBytes(*layout);
    return layout;
  }();
  return entropy;
}

Result<ByteLayoutPtr> NewCustomLayout(std::string_view pattern) {
  std::string normal;
  const Symbols symbols = TRY(ParsePattern(pattern, normal));
  auto layout = std::make_shared<ByteLayout>();
  layout->name = "custom(" + normal + ")";
  const uint8_t x_bits = (1 << symbols.x[0]) | (1 << symbols.x[1]);
  layout->hint_mask = layout->hint_value = x_bits;
  for (int b = 0; b < 256; ++b) {
    const bool one_x = std::popcount(unsigned(b & x_bits)) == 1;
    if (one_x && std::popcount(unsigned(b)) >= 5) layout->padding_pool.push_back(b);
  }
  if (layout->padding_pool.empty()) return Fail("custom table produced empty padding pool");
  layout->pad_marker = layout->padding_pool.front();
  // Bits 5 and 4 of a group value (1 and 0 of a hint's value) on the p positions, 3..0 on the v's.
  const auto place = [&](int high, int low) {
    uint8_t byte = x_bits;
    if (high & 2) byte |= 1 << symbols.p[0];
    if (high & 1) byte |= 1 << symbols.p[1];
    for (int i = 0; i < 4; ++i) {
      if (low & (8 >> i)) byte |= 1 << symbols.v[i];
    }
    return byte;
  };
  for (int v = 0; v < 4; ++v) {
    for (int c = 0; c < 16; ++c) layout->encode_hint[v][c] = place(v, c);
  }
  for (int g = 0; g < 64; ++g) {
    const uint8_t byte = place(g >> 4, g & 15);
    layout->hint_table[byte] = true;
    layout->decode_group[byte] = g;
  }
  FillGroupBytes(*layout);
  return ByteLayoutPtr(std::move(layout));
}

uint32_t DecodeKey(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  std::array<uint8_t, 4> sorted = {a, b, c, d};
  std::sort(sorted.begin(), sorted.end());
  return LoadBigEndian<uint32_t>(sorted);
}

uint32_t TableHintFingerprint(std::string_view key, std::string_view type,
                              std::string_view up_pattern, std::string_view down_pattern) {
  const uint8_t zero = 0;
  const std::string up = Lower(up_pattern), down = Lower(down_pattern);
  const Bytes digest = crypto::Digest(crypto::Hash::kSha256, {AsBytes(kTableHintLabel),
                                                              {&zero, 1},
                                                              AsBytes(key),
                                                              {&zero, 1},
                                                              AsBytes(type),
                                                              {&zero, 1},
                                                              AsBytes(up),
                                                              {&zero, 1},
                                                              AsBytes(down)});
  return LoadBigEndian<uint32_t>(digest);
}

Result<std::shared_ptr<Table>> Table::NewSingle(std::string_view key, std::string_view mode,
                                                std::string_view pattern) {
  auto table = std::make_shared<Table>();
  table->layout_ = TRY(ResolveLayout(mode, pattern));
  table->seed_ = LoadBigEndian<int64_t>(ByteView(crypto::Sha256(AsBytes(key))).first(8));
  const ByteLayout& layout = *table->layout_;
  for (uint8_t v = 0; v < 4; ++v) {
    for (uint8_t c = 0; c < 16; ++c) {
      table->hint_key_[layout.encode_hint[v][c]] = uint64_t(v + 1) << (3 * c);
    }
  }
  return table;
}

void Table::EnterEncodings() const {
  const std::vector<Grid> grids = GenerateAllGrids();
  std::vector<Grid> shuffled = grids;
  Shuffler shuffler(seed_);
  for (uint32_t i = kGrids - 1; i >= 1; --i)
    std::swap(shuffled[i], shuffled[shuffler.Below(i + 1)]);

  const auto by_hint = GridsByHint(grids);
  const ByteLayout& layout = *layout_;
  for (size_t b = 0; b < 256; ++b) {
    const Grid& grid = shuffled[b];
    for (const auto& cells : CellSets()) {
      GridSet matching;
      matching.fill(~uint64_t{0});
      for (const uint8_t cell : cells) {
        const GridSet& with = by_hint[cell][grid[cell] - 1];
        for (size_t w = 0; w < matching.size(); ++w) matching[w] &= with[w];
      }
      // Whether the cells' values single out one grid: one word holds one bit, the rest none.
      // Not by counting bits, which the processors that lack an instruction for it do slowly.
      int words = 0;
      bool one_bit = true;
      for (const uint64_t word : matching) {
        if (word == 0) continue;
        ++words;
        one_bit = one_bit && (word & (word - 1)) == 0;
      }
      if (words != 1 || !one_bit) continue;
      HintGroup group;
      for (size_t i = 0; i < 4; ++i) group[i] = layout.encode_hint[grid[cells[i]] - 1][cells[i]];
      encodings_.groups.push_back(group);
    }
    encodings_.first[b + 1] = uint32_t(encodings_.groups.size());
  }
  encodings_.groups.shrink_to_fit();
}

const Table::GroupList& Table::AllEncodings() const {
  std::call_once(encodings_built_, [this] { EnterEncodings(); });
  return encodings_;
}

Result<TablePtr> Table::NewWithCustom(std::string_view key, std::string_view table_type,
                                      std::string_view custom_pattern) {
  const AsciiModes modes = TRY(ParseASCIIMode(table_type));
  const auto pattern_for = [&](LayoutKind kind) {
    return kind == LayoutKind::kEntropy ? std::string(Trim(custom_pattern)) : std::string();
  };
  const std::string up_pattern = pattern_for(modes.up), down_pattern = pattern_for(modes.down);
  const std::string canonical = TRY(NormalizeASCIIMode(table_type));
  const uint32_t hint = TableHintFingerprint(key, canonical, up_pattern, down_pattern);
  const auto mode = [](LayoutKind kind) {
    return kind == LayoutKind::kAscii ? "prefer_ascii" : "prefer_entropy";
  };
  std::shared_ptr<Table> up = TRY(NewSingle(key, mode(modes.up), up_pattern));
  up->hint_ = hint;
  if (modes.up != modes.down) {
    std::shared_ptr<Table> down = TRY(NewSingle(key, mode(modes.down), down_pattern));
    down->hint_ = hint;
    down->opposite_back_ = up;
    up->opposite_ = std::move(down);
  }
  return TablePtr(std::move(up));
}

namespace {

constexpr uint64_t kKeyBits = (uint64_t{1} << 48) - 1;

size_t Slot(uint64_t key, size_t mask) { return size_t((key * 0x9e3779b97f4a7c15) >> 40) & mask; }

}  // namespace

void Table::EnterSlots() const {
  const GroupList& encodings = AllEncodings();
  slots_.assign(std::bit_ceil(2 * encodings.groups.size()), 0);
  slot_mask_ = slots_.size() - 1;
  for (size_t b = 0; b < 256; ++b) {
    for (const HintGroup& group : encodings.Of(uint8_t(b))) {
      const uint64_t key =
          hint_key_[group[0]] | hint_key_[group[1]] | hint_key_[group[2]] | hint_key_[group[3]];
      size_t slot = Slot(key, slot_mask_);
      while (slots_[slot] != 0) slot = (slot + 1) & slot_mask_;
      slots_[slot] = key | uint64_t{b} << 56;
    }
  }
}

const uint64_t* Table::Slots() const {
  std::call_once(slots_built_, [this] { EnterSlots(); });
  return slots_.data();
}

void Table::EnterWideGroups() const {
  const GroupList& encodings = AllEncodings();
  wide_groups_.groups.assign(256 * 128, 0);
  for (size_t b = 0; b < 256; ++b) {
    const std::span<const HintGroup> groups = encodings.Of(uint8_t(b));
    if (groups.size() != 12 && groups.size() != 128) {
      wide_groups_ = {};
      return;
    }
    if (groups.size() == 128) wide_groups_.many[b / 8] |= uint8_t(1 << (b % 8));
    for (size_t i = 0; i < groups.size(); ++i) {
      wide_groups_.groups[128 * b + i] = LoadLittleEndian<uint32_t>(groups[i]);
    }
  }
}

// Each group goes to one of its two places, moving the one there to its other place, and so on,
// by the first multipliers with which all find a place. The groups are placed whole, and then each
// slot keeps what the reader compares.
void Table::EnterGroupSlots() const {
  using avx2::GroupSlots;
  const GroupList& encodings = AllEncodings();
  constexpr uint64_t kPlaced = uint64_t{1} << 40;
  std::vector<uint64_t> placed(size_t{2} << GroupSlots::kBits);
  const auto place_all = [&](const GroupSlots& slots) {
    std::fill(placed.begin(), placed.end(), 0);
    for (size_t b = 0; b < 256; ++b) {
      for (HintGroup group : encodings.Of(uint8_t(b))) {
        std::sort(group.begin(), group.end());
        uint64_t entry = LoadLittleEndian<uint32_t>(group) | uint64_t{b} << 32 | kPlaced;
        int half = 0;
        for (int moves = 0; entry != 0; ++moves, half ^= 1) {
          if (moves == 1000) return false;
          std::swap(entry, placed[slots.Place(uint32_t(entry), half)]);
        }
      }
    }
    return true;
  };
  for (const std::array<uint32_t, 2>& multipliers : GroupSlots::kMultipliers) {
    const GroupSlots slots{nullptr, multipliers};
    if (!place_all(slots)) continue;
    group_multipliers_ = multipliers;
    group_slots_.assign(placed.size(), 0);
    for (size_t at = 0; at < placed.size(); ++at) {
      if (placed[at] == 0) continue;
      group_slots_[at] =
          slots.Slot(uint32_t(placed[at]), int(at >> GroupSlots::kBits), uint8_t(placed[at] >> 32));
    }
    return;
  }
}

[[gnu::always_inline]] inline std::optional<uint8_t> Table::Find(const uint64_t* slots,
                                                                 uint64_t key) const {
  for (size_t slot = Slot(key, slot_mask_);; slot = (slot + 1) & slot_mask_) {
    const uint64_t entry = slots[slot];
    if (entry == 0) return std::nullopt;
    if ((entry & kKeyBits) == key) return uint8_t(entry >> 56);
  }
}

std::optional<uint8_t> Table::Decode(uint8_t a, uint8_t b, uint8_t c, uint8_t d) const {
  return Find(Slots(), hint_key_[a] | hint_key_[b] | hint_key_[c] | hint_key_[d]);
}

std::optional<uint8_t> Table::Decode(uint32_t decode_key) const {
  return Decode(uint8_t(decode_key >> 24), uint8_t(decode_key >> 16), uint8_t(decode_key >> 8),
                uint8_t(decode_key));
}

const Table::WideGroups* Table::FastEncodings() const {
  if (!avx2::HasAvx2()) return nullptr;
  std::call_once(wide_groups_built_, [this] { EnterWideGroups(); });
  return wide_groups_.groups.empty() ? nullptr : &wide_groups_;
}

const uint32_t* Table::FastGroupSlots() const {
  if (!avx2::HasAvx2()) return nullptr;
  std::call_once(group_slots_built_, [this] { EnterGroupSlots(); });
  return group_slots_.empty() ? nullptr : group_slots_.data();
}

size_t Table::LazyTablesSize() const {
  return encodings_.groups.capacity() * sizeof(HintGroup) +
         (wide_groups_.groups.capacity() + group_slots_.capacity()) * sizeof(uint32_t) +
         slots_.capacity() * sizeof(uint64_t);
}

bool Table::DecodeGroups(ByteView hints, uint8_t* out) const {
  if (const uint32_t* slots = FastGroupSlots()) {
    const size_t eights = hints.size() / 32;
    if (!avx2::DecodeGroups({slots, group_multipliers_}, hints.data(), eights, out)) return false;
    hints = hints.subspan(eights * 32);
    out += eights * 8;
  }
  if (hints.size() < 4) return true;
  const uint64_t* slots = Slots();
  for (const uint8_t* group = hints.data(); group + 4 <= hints.data() + hints.size(); group += 4) {
    const uint64_t key =
        hint_key_[group[0]] | hint_key_[group[1]] | hint_key_[group[2]] | hint_key_[group[3]];
    const std::optional<uint8_t> byte = Find(slots, key);
    if (!byte) return false;
    *out++ = *byte;
  }
  return true;
}

const Table& Table::Opposite() const {
  if (opposite_) return *opposite_;
  if (const auto back = opposite_back_.lock()) return *back;
  return *this;
}

TablePtr OppositeOf(const TablePtr& table) {
  if (!table) return nullptr;
  return TablePtr(table, &table->Opposite());
}

SudokuRand SudokuRand::NewSeeded() {
  std::array<uint8_t, 8> seed{};
  platform::FillRandom(seed);
  return SudokuRand(LoadBigEndian<uint64_t>(seed));
}

SudokuRand::SudokuRand(uint64_t seed) : state_(seed == 0 ? kPaddingZeroSeed : seed) {}

uint64_t PickPaddingThreshold(SudokuRand& rand, int min_percent, int max_percent) {
  min_percent = std::clamp(min_percent, 0, 100);
  max_percent = std::clamp(std::max(max_percent, min_percent), 0, 100);
  const uint64_t low = uint64_t(min_percent) * (uint64_t{1} << 31) / 50;
  const uint64_t high = uint64_t(max_percent) * (uint64_t{1} << 31) / 50;
  if (low >= high) return low;
  return low + ((uint64_t(rand.Uint32()) * (high - low)) >> 32);
}

// The generator's outputs, made a block at a time ahead of their use by the fast loop, which
// reads them in place; the draws of the plain loop take them one by one. It draws what the
// SudokuRand that it stands for would, and leaves that one where those draws leave it.
class BlockRand : public HalfDraws<BlockRand> {
 public:
  explicit BlockRand(SudokuRand& rand)
      : rand_(rand), ahead_(rand.state_), last_state_(rand.state_) {
    cached_ = rand.cached_;
    have_cached_ = rand.have_cached_;
  }
  BlockRand(const BlockRand&) = delete;
  ~BlockRand() {
    rand_.state_ = last_state_;
    rand_.cached_ = cached_;
    rand_.have_cached_ = have_cached_;
  }

  uint64_t Uint64() {
    have_cached_ = false;
    if (next_ == end_) Refill();
    const uint64_t value = outputs_[next_++];
    last_state_ = value * kInverse;
    return value;
  }

  // The outputs not yet drawn, for the fast loop: a block or more of them once few are left.
  std::span<const uint64_t> Ahead() {
    if (end_ - next_ < kKept) Refill();
    return {outputs_.data() + next_, end_ - next_};
  }
  // The fast loop drew `halves` halves of outputs, the first of them a high half.
  void DrewHalves(size_t halves) {
    if (halves == 0) return;
    next_ += (halves + 1) / 2;
    last_state_ = outputs_[next_ - 1] * kInverse;
    have_cached_ = halves % 2 == 1;
    if (have_cached_) cached_ = uint32_t(outputs_[next_ - 1]);
  }

  // The draws of up to `bytes` bytes, laid out for the fast loop (avx2::Plan) and drawn.
  template <int kDecide>
  std::span<const uint64_t> Plan(uint32_t top, uint32_t rest, size_t bytes) {
    if (end_ - next_ < kKept) Refill();
    size_t halves = 0;
    const size_t planned =
        avx2::Plan<kDecide>(outputs_.data() + next_, end_ - next_, std::min(bytes, kPlanned), top,
                            rest, pairs_.data(), halves);
    DrewHalves(halves);
    return {pairs_.data(), 2 * planned};
  }

 private:
  // The inverse of the generator's odd multiplier, which gives back the state of an output.
  static constexpr uint64_t kInverse = [] {
    constexpr uint64_t kMultiplier = SudokuRand::kMultiplier;
    uint64_t inverse = kMultiplier;
    for (int i = 0; i < 5; ++i) inverse *= 2 - kMultiplier * inverse;
    return inverse;
  }();
  static_assert(kInverse * SudokuRand::kMultiplier == 1);
  static constexpr size_t kKept = 16;
  static_assert(kKept >= avx2::kPlanOutputs);
  static constexpr size_t kPlanned = 256;  // bytes at a time

  // Keeps the outputs not yet drawn and makes a block after them.
  void Refill() {
    std::copy(outputs_.begin() + ptrdiff_t(next_), outputs_.begin() + ptrdiff_t(end_),
              outputs_.begin());
    end_ -= next_;
    next_ = 0;
    ahead_ = avx2::Generate(ahead_, outputs_.data() + end_);
    end_ += avx2::kBlock;
  }

  SudokuRand& rand_;
  std::array<uint64_t, avx2::kBlock + kKept> outputs_;
  size_t next_ = 0, end_ = 0;
  std::array<uint64_t, 2 * kPlanned> pairs_;
  uint64_t ahead_;       // the state after the last output made
  uint64_t last_state_;  // the state after the last output drawn
};

namespace {

// The 24 orders as byte shuffles of a group's four bytes.
constexpr std::array<uint32_t, 24> kOrderShuffles = [] {
  std::array<uint32_t, 24> shuffles{};
  for (size_t i = 0; i < 24; ++i) {
    for (size_t at = 0; at < 4; ++at) shuffles[i] |= uint32_t(kOrders[i][at]) << (8 * at);
  }
  return shuffles;
}();

// The hint bytes of `byte`, one of its encodings in one of the 24 orders.
template <typename Rand>
inline Table::HintGroup PickGroup(const Table::GroupList& encodings, Rand& rand, uint8_t byte) {
  const std::span<const Table::HintGroup> groups = encodings.Of(byte);
  const Table::HintGroup& group = groups[rand.Intn(int(groups.size()))];
  const std::array<uint8_t, 4>& order = kOrders[rand.Intn(24)];
  return {group[order[0]], group[order[1]], group[order[2]], group[order[3]]};
}

// PickGroup's choice with its two draws made ahead, in the high and low halves of `draws`.
inline Table::HintGroup PlannedGroup(const Table::GroupList& encodings, uint64_t draws,
                                     uint8_t byte) {
  const std::span<const Table::HintGroup> groups = encodings.Of(byte);
  const Table::HintGroup& group = groups[(uint64_t(uint32_t(draws >> 32)) * groups.size()) >> 32];
  const std::array<uint8_t, 4>& order = kOrders[(uint64_t(uint32_t(draws)) * 24) >> 32];
  return {group[order[0]], group[order[1]], group[order[2]], group[order[3]]};
}

// Encodes with padding at each place where a draw falls below the threshold, as the general path
// does, with the draws of a byte's five places taken from one output of the generator. A place
// draws `kDecide` bits and compares them with as many of the threshold's top bits; only where
// they are equal do the rest of the threshold's bits decide, with a draw of their own, so the odds
// are exactly the threshold's. It also chooses a padding byte with `kChoose` bits, from a pool of
// 2^kChoose, and keeps it only where the place is padded, so that no branch hangs on the draw.
//
// With a BlockRand, the fast loop takes the bytes wherever a byte begins at a whole output: with a
// pool of 32 but where the top bits are 0 or all ones, with the draws laid out ahead so that no
// place draws them; else from the outputs themselves, taking a byte whose place draws exactly the
// threshold's top bits, and those after it until the draws stand at a whole output again, one at
// a time.
template <int kChoose, typename Rand>
uint8_t* EncodeSpread(uint8_t* next, const Table& table, Rand& rand, uint64_t threshold,
                      ByteView payload, bool last, const Table::WideGroups* wide = nullptr) {
  constexpr int kDecide = 64 / 5 - kChoose;
  static_assert(kDecide >= 7);
  // With seven bits a place draws again in about one byte of 26, and laying the draws out ahead
  // costs less than stopping the fast loop there; with eight, in one of 51, and it does not.
  constexpr bool kPlanAhead = kDecide == 7;
  const uint8_t* pool = table.padding_pool().data();
  const Table::GroupList& encodings = table.AllEncodings();
  const auto top = uint32_t(threshold >> (32 - kDecide));
  const auto rest = uint32_t(threshold & ((uint64_t{1} << (32 - kDecide)) - 1));
  const auto place = [&](uint8_t* at, uint64_t& bits) {
    const auto draw = uint32_t(bits & ((1u << kDecide) - 1));
    bool padded = draw < top;
    if (draw == top) [[unlikely]] {
      padded = (rand.Uint32() >> kDecide) < rest;
    }
    *at = pool[(bits >> kDecide) & ((1u << kChoose) - 1)];
    bits >>= kDecide + kChoose;
    return at + size_t(padded);
  };
  const auto put = [&](const Table::HintGroup& group, uint64_t bits) {
    next = place(next, bits);
    for (const uint8_t hint : group) {
      next = place(next, bits);
      *next++ = hint;
    }
  };
  [[maybe_unused]] const avx2::EncoderTables tables = {wide ? wide->groups.data() : nullptr,
                                                       wide ? wide->many.data() : nullptr,
                                                       kOrderShuffles.data(),
                                                       pool,
                                                       uint8_t(top),
                                                       rest};
  // The fast loop moves a copy of `next`, so that `next` itself stays in a register here.
  [[maybe_unused]] const auto run_fast = [&](std::span<const uint64_t> outputs,
                                             const uint8_t* bytes, size_t size, size_t& halves) {
    uint8_t* end = next;
    const size_t done =
        avx2::EncodeRun<kChoose>(tables, outputs.data(), outputs.size(), bytes, size, end, halves);
    next = end;
    return done;
  };
  for (size_t i = 0; i < payload.size();) {
    if constexpr (std::is_same_v<Rand, BlockRand>) {
      const size_t left = payload.size() - i;
      if constexpr (kPlanAhead) {
        if (left >= 8 && !rand.HasCached() && top != 0 && top + 1 < (1u << kDecide)) {
          // Whole eights of the planned bytes go to the fast loop, which finds no place at `top`
          // in them, and the few left this way.
          const std::span<const uint64_t> pairs = rand.template Plan<kDecide>(top, rest, left);
          const size_t planned = pairs.size() / 2;
          size_t halves = 0;
          const size_t done = run_fast(pairs, payload.data() + i, planned & ~size_t{7}, halves);
          for (size_t k = done; k < planned; ++k) {
            put(PlannedGroup(encodings, pairs[2 * k], payload[i + k]), pairs[2 * k + 1]);
          }
          i += planned;
          continue;
        }
      }
      if (left >= 8 && !rand.HasCached()) {
        size_t halves = 0;
        const size_t done = run_fast(rand.Ahead(), payload.data() + i, left, halves);
        rand.DrewHalves(halves);
        i += done;
        if (done > 0) continue;
      }
    }
    const Table::HintGroup group = PickGroup(encodings, rand, payload[i++]);
    put(group, rand.Uint64());
  }
  if (!last) return next;
  uint64_t bits = rand.Uint64();
  return place(next, bits);
}

}  // namespace

size_t EncodedSizeBound(size_t size, uint64_t threshold) {
  return threshold == 0 ? size * 4 : size * 9 + 16;
}

// Flattened, since the compiler would leave the draws and the padding as calls in the loop.
[[gnu::flatten]] uint8_t* EncodeSudokuPiece(uint8_t* next, const Table& table,
                                            SudokuRand& shared_rand, uint64_t threshold,
                                            ByteView payload, bool last, EncoderPath path) {
  if (payload.empty()) return next;
  const std::vector<uint8_t>& pool = table.padding_pool();
  const bool spread = threshold != 0 && threshold < (uint64_t{1} << 32);
  const bool fits = pool.size() == 16 || pool.size() == 32;
  if (const Table::WideGroups* wide =
          spread && fits && path == EncoderPath::kFastest ? table.FastEncodings() : nullptr) {
    BlockRand rand(shared_rand);
    return pool.size() == 16 ? EncodeSpread<4>(next, table, rand, threshold, payload, last, wide)
                             : EncodeSpread<5>(next, table, rand, threshold, payload, last, wide);
  }
  // The generator's state stays in registers while it runs, rather than going through memory
  // at every draw.
  SudokuRand rand = shared_rand;
  const Table::GroupList& encodings = table.AllEncodings();
  // Before each hint byte, and before each group and after the last, a padding byte may go.
  const auto put_padded = [&](uint8_t byte, const auto& pad) {
    const Table::HintGroup group = PickGroup(encodings, rand, byte);
    next = pad(next);
    for (const uint8_t hint : group) {
      next = pad(next);
      *next++ = hint;
    }
  };
  const auto pad = [&](uint8_t* at) {
    *at = pool[rand.Intn(int(pool.size()))];
    return at + 1;
  };
  if (threshold == 0) {
    for (const uint8_t byte : payload) {
      const Table::HintGroup group = PickGroup(encodings, rand, byte);
      std::copy(group.begin(), group.end(), next);
      next += 4;
    }
  } else if (threshold >= (uint64_t{1} << 32)) {
    for (const uint8_t byte : payload) put_padded(byte, pad);
    if (last) next = pad(next);
  } else if (pool.size() == 16) {
    next = EncodeSpread<4>(next, table, rand, threshold, payload, last);
  } else if (pool.size() == 32) {
    next = EncodeSpread<5>(next, table, rand, threshold, payload, last);
  } else {
    const auto maybe_pad = [&](uint8_t* at) { return rand.Uint32() < threshold ? pad(at) : at; };
    for (const uint8_t byte : payload) put_padded(byte, maybe_pad);
    if (last) next = maybe_pad(next);
  }
  shared_rand = rand;
  return next;
}

void EncodeSudokuPayload(Buffer& out, const Table& table, SudokuRand& rand, uint64_t threshold,
                         ByteView payload) {
  out = Buffer();
  if (payload.empty()) return;
  out = Buffer(EncodedSizeBound(payload.size(), threshold));
  const uint8_t* end = EncodeSudokuPiece(out.data(), table, rand, threshold, payload, true);
  out.Truncate(size_t(end - out.data()));
}

}  // namespace kestrune::sudoku
