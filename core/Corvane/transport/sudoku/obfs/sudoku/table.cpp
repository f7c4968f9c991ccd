#include "core/Corvane/transport/sudoku/obfs/sudoku/table.h"

#include <algorithm>
#include <bit>

#include "base/text.h"
#include "core/Corvane/transport/sudoku/labels.h"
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

// The position of each set of four cells, by its mask, among all such sets in order.
const std::array<uint16_t, 65536>& CellSetIndex() {
  static const std::array<uint16_t, 65536> index = [] {
    std::array<uint16_t, 65536> positions;
    positions.fill(0xffff);
    uint16_t next = 0;
    for (const auto& cells : CellSets()) {
      positions[(1 << cells[0]) | (1 << cells[1]) | (1 << cells[2]) | (1 << cells[3])] = next++;
    }
    return positions;
  }();
  return index;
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
  const std::vector<Grid> grids = GenerateAllGrids();
  std::vector<Grid> shuffled = grids;
  const auto seed = LoadBigEndian<int64_t>(ByteView(crypto::Sha256(AsBytes(key))).first(8));
  Shuffler shuffler(seed);
  for (uint32_t i = kGrids - 1; i >= 1; --i)
    std::swap(shuffled[i], shuffled[shuffler.Below(i + 1)]);

  const auto by_hint = GridsByHint(grids);
  const ByteLayout& layout = *table->layout_;
  table->hint_cell_.fill(0xff);
  for (uint8_t v = 0; v < 4; ++v) {
    for (uint8_t c = 0; c < 16; ++c) {
      table->hint_cell_[layout.encode_hint[v][c]] = c;
      table->hint_value_[layout.encode_hint[v][c]] = v;
    }
  }
  table->decode_.assign(kCellSets * 256, 0);
  table->present_.assign(kCellSets * 256 / 64, 0);
  for (size_t b = 0; b < 256; ++b) {
    const Grid& grid = shuffled[b];
    for (const auto& cells : CellSets()) {
      GridSet matching;
      matching.fill(~uint64_t{0});
      for (const uint8_t cell : cells) {
        const GridSet& with = by_hint[cell][grid[cell] - 1];
        for (size_t w = 0; w < matching.size(); ++w) matching[w] &= with[w];
      }
      int count = 0;
      for (const uint64_t word : matching) count += std::popcount(word);
      if (count != 1) continue;
      HintGroup group;
      for (size_t i = 0; i < 4; ++i) group[i] = layout.encode_hint[grid[cells[i]] - 1][cells[i]];
      table->encode_[b].push_back(group);
      table->Enter(group, uint8_t(b));
    }
  }
  return table;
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

void Table::Enter(const HintGroup& group, uint8_t byte) {
  uint32_t mask = 0;
  std::array<uint8_t, 16> values{};
  for (const uint8_t hint : group) {
    mask |= 1u << hint_cell_[hint];
    values[hint_cell_[hint]] = hint_value_[hint];
  }
  uint32_t packed = 0;
  for (uint32_t rest = mask; rest != 0; rest &= rest - 1) {
    packed = packed << 2 | values[std::countr_zero(rest)];
  }
  const size_t slot = size_t(CellSetIndex()[mask]) * 256 + packed;
  decode_[slot] = byte;
  present_[slot / 64] |= uint64_t{1} << (slot % 64);
}

std::optional<uint8_t> Table::Decode(uint8_t a, uint8_t b, uint8_t c, uint8_t d) const {
  const uint8_t cells[4] = {hint_cell_[a], hint_cell_[b], hint_cell_[c], hint_cell_[d]};
  if ((cells[0] | cells[1] | cells[2] | cells[3]) == 0xff) return std::nullopt;
  const uint32_t mask = (1u << cells[0]) | (1u << cells[1]) | (1u << cells[2]) | (1u << cells[3]);
  const uint16_t set = CellSetIndex()[mask];
  if (set == 0xffff) return std::nullopt;
  std::array<uint8_t, 16> values;
  values[cells[0]] = hint_value_[a];
  values[cells[1]] = hint_value_[b];
  values[cells[2]] = hint_value_[c];
  values[cells[3]] = hint_value_[d];
  uint32_t packed = 0;
  for (uint32_t rest = mask; rest != 0; rest &= rest - 1) {
    packed = packed << 2 | values[std::countr_zero(rest)];
  }
  const size_t slot = size_t(set) * 256 + packed;
  if ((present_[slot / 64] >> (slot % 64) & 1) == 0) return std::nullopt;
  return decode_[slot];
}

std::optional<uint8_t> Table::Decode(uint32_t decode_key) const {
  return Decode(uint8_t(decode_key >> 24), uint8_t(decode_key >> 16), uint8_t(decode_key >> 8),
                uint8_t(decode_key));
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

uint64_t SudokuRand::Uint64() {
  have_cached_ = false;
  state_ ^= state_ >> 12;
  state_ ^= state_ << 25;
  state_ ^= state_ >> 27;
  return state_ * 0x2545F4914F6CDD1DULL;
}

uint32_t SudokuRand::Uint32() {
  if (have_cached_) {
    have_cached_ = false;
    return cached_;
  }
  const uint64_t value = Uint64();
  cached_ = uint32_t(value);
  have_cached_ = true;
  return uint32_t(value >> 32);
}

int SudokuRand::Intn(int n) {
  if (n < 2) return 0;
  return int((uint64_t(Uint32()) * uint64_t(n)) >> 32);
}

uint64_t PickPaddingThreshold(SudokuRand& rand, int min_percent, int max_percent) {
  min_percent = std::clamp(min_percent, 0, 100);
  max_percent = std::clamp(std::max(max_percent, min_percent), 0, 100);
  const uint64_t low = uint64_t(min_percent) * (uint64_t{1} << 31) / 50;
  const uint64_t high = uint64_t(max_percent) * (uint64_t{1} << 31) / 50;
  if (low >= high) return low;
  return low + ((uint64_t(rand.Uint32()) * (high - low)) >> 32);
}

void EncodeSudokuPayload(Bytes& out, const Table& table, SudokuRand& rand, uint64_t threshold,
                         ByteView payload) {
  out.clear();
  if (payload.empty()) return;
  const std::vector<uint8_t>& pool = table.padding_pool();
  const auto put_group = [&](uint8_t byte, const auto& before_each) {
    const auto& groups = table.Encodings(byte);
    const auto& group = groups[rand.Intn(int(groups.size()))];
    const auto& order = kOrders[rand.Intn(24)];
    for (const uint8_t index : order) {
      before_each();
      out.push_back(group[index]);
    }
  };
  const auto pad = [&] { out.push_back(pool[rand.Intn(int(pool.size()))]); };
  if (threshold == 0) {
    out.reserve(payload.size() * 4);
    for (const uint8_t byte : payload) put_group(byte, [] {});
    return;
  }
  out.reserve(payload.size() * 6 + 1);
  if (threshold >= (uint64_t{1} << 32)) {
    for (const uint8_t byte : payload) {
      pad();
      put_group(byte, pad);
    }
    pad();
    return;
  }
  const auto maybe_pad = [&] {
    if (rand.Uint32() < threshold) pad();
  };
  for (const uint8_t byte : payload) {
    maybe_pad();
    put_group(byte, maybe_pad);
  }
  maybe_pad();
}

}  // namespace kestrune::sudoku
