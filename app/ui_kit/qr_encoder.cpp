/*
 * Encodes text as a QR symbol. encodeQr picks the version and packs the bits into a BitBuffer,
 * withCorrection splits the bytes into blocks and interleaves them with their Reed-Solomon
 * remainders, and Symbol places the result. Symbol draws its fixed patterns on construction,
 * because place() and applyMask() recognise the modules they must leave alone by m_fixed. Masks
 * are tried on copies of the placed symbol, and the one with the lowest penalty is then applied to
 * the symbol itself.
 */
#include "app/ui_kit/qr_encoder.h"

#include <algorithm>
#include <array>

#include "base/text.h"

namespace kestrune::app {
namespace {

constexpr int kMaxVersion = 40;
// Error correction at level L: codewords in each block, and blocks, for each version.
constexpr uint8_t kCorrectionPerBlock[kMaxVersion + 1] = {
    0,  7,  10, 15, 20, 26, 18, 20, 24, 30, 18, 20, 24, 26, 30, 22, 24, 28, 30, 28, 28,
    28, 28, 30, 30, 26, 28, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30};
constexpr uint8_t kBlocks[kMaxVersion + 1] = {
    0, 1, 1, 1,  1,  1,  2,  2,  2,  2,  4,  4,  4,  4,  4,  6,  6,  6,  6,  7, 8,
    8, 9, 9, 10, 12, 12, 12, 13, 14, 15, 16, 17, 18, 19, 19, 20, 21, 22, 24, 25};
constexpr int kLevelBits = 1;  // L, in the format information

int sideOf(int version) { return 17 + 4 * version; }

// The modules left for data and correction, once the fixed patterns are placed.
int rawModules(int version) {
  // Version 7 gives (16 * 7 + 128) * 7 + 64 = 1744, less 140 for the alignment patterns and 36 for
  // two copies of the version information: 1568 modules, or 196 codewords.
  int modules = (16 * version + 128) * version + 64;
  if (version >= 2) {
    const int alignments = version / 7 + 2;
    modules -= (25 * alignments - 10) * alignments - 55;
    if (version >= 7) modules -= 36;
  }
  return modules;
}

int dataCodewords(int version) {
  // The division drops modules that fill no whole byte: version 2 has 359, so 44 codewords, of
  // which 10 are correction and 34 data.
  return rawModules(version) / 8 - kCorrectionPerBlock[version] * kBlocks[version];
}

class BitBuffer {
 public:
  void put(uint32_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) m_bits.push_back((value >> i & 1) != 0);
  }
  size_t size() const { return m_bits.size(); }

  std::vector<uint8_t> bytes() const {
    // A trailing partial byte would be lost, so encodeQr pads to a byte boundary first.
    std::vector<uint8_t> bytes(m_bits.size() / 8);
    for (size_t i = 0; i < bytes.size() * 8; ++i) {
      bytes[i / 8] = static_cast<uint8_t>(bytes[i / 8] | m_bits[i] << (7 - i % 8));
    }
    return bytes;
  }

 private:
  std::vector<bool> m_bits;
};

// Arithmetic in GF(256) with the polynomial x^8 + x^4 + x^3 + x^2 + 1.
uint8_t multiply(uint8_t a, uint8_t b) {
  int product = 0;
  // Takes b from its top bit down, doubling the product each time and reducing it when a bit
  // leaves the byte: 0x80 times 2 becomes 0x100 ^ 0x11d = 0x1d.
  for (int i = 7; i >= 0; --i) {
    product = (product << 1) ^ ((product >> 7) * 0x11d);
    product ^= ((b >> i) & 1) * a;
  }
  return static_cast<uint8_t>(product);
}

// The Reed-Solomon remainder of `data` for a generator of the given degree.
std::vector<uint8_t> correction(const std::vector<uint8_t>& data, int degree) {
  // The generator (x - r^0)(x - r^1)...(x - r^(degree-1)), highest term left out.
  std::vector<uint8_t> generator(static_cast<size_t>(degree));
  // Starts as the polynomial 1, with the lowest term at the back. Each pass multiplies by (x -
  // root), where subtraction is XOR. For degree 2 the coefficients go from 0, 1 to 1, 1 and then
  // 3, 2, which stands for x^2 + 3x + 2.
  generator.back() = 1;
  uint8_t root = 1;
  for (int i = 0; i < degree; ++i) {
    for (size_t j = 0; j < generator.size(); ++j) {
      generator[j] = multiply(generator[j], root);
      // Reads the next coefficient before its own turn, while it still has its old value, so the
      // loop must run forwards.
      if (j + 1 < generator.size()) generator[j] ^= generator[j + 1];
    }
    root = multiply(root, 0x02);
  }
  std::vector<uint8_t> remainder(static_cast<size_t>(degree));
  for (const uint8_t byte : data) {
    // One step of long division: the leading term decides which multiple of the generator is
    // subtracted after the shift.
    const uint8_t factor = byte ^ remainder.front();
    remainder.erase(remainder.begin());
    remainder.push_back(0);
    for (size_t j = 0; j < remainder.size(); ++j) remainder[j] ^= multiply(generator[j], factor);
  }
  return remainder;
}

// Splits the data into blocks, adds each block's correction, and interleaves them.
std::vector<uint8_t> withCorrection(const std::vector<uint8_t>& data, int version) {
  const int blocks = kBlocks[version];
  const int degree = kCorrectionPerBlock[version];
  const int total = rawModules(version) / 8;
  // Blocks differ by at most one data byte, the shorter ones first. Version 10 has 346 codewords
  // in 4 blocks with 18 for correction each, so two blocks hold 68 data bytes and two hold 69.
  const int shortBlocks = blocks - total % blocks;
  const int shortLength = total / blocks;
  std::vector<std::vector<uint8_t>> dataBlocks, correctionBlocks;
  size_t next = 0;
  for (int i = 0; i < blocks; ++i) {
    const size_t length = static_cast<size_t>(shortLength - degree + (i < shortBlocks ? 0 : 1));
    dataBlocks.emplace_back(data.begin() + static_cast<ptrdiff_t>(next),
                            data.begin() + static_cast<ptrdiff_t>(next + length));
    next += length;
    correctionBlocks.push_back(correction(dataBlocks.back(), degree));
  }
  std::vector<uint8_t> out;
  // Runs one column past the short blocks, where only the longer ones still have a byte.
  for (size_t column = 0; column <= static_cast<size_t>(shortLength - degree); ++column) {
    for (const auto& block : dataBlocks) {
      if (column < block.size()) out.push_back(block[column]);
    }
  }
  for (size_t column = 0; column < static_cast<size_t>(degree); ++column) {
    for (const auto& block : correctionBlocks) out.push_back(block[column]);
  }
  return out;
}

bool masked(int mask, int x, int y) {
  switch (mask) {
    case 0:
      return (x + y) % 2 == 0;
    case 1:
      return y % 2 == 0;
    case 2:
      return x % 3 == 0;
    case 3:
      return (x + y) % 3 == 0;
    case 4:
      return (x / 3 + y / 2) % 2 == 0;
    case 5:
      return x * y % 2 + x * y % 3 == 0;
    case 6:
      return (x * y % 2 + x * y % 3) % 2 == 0;
    // Mask 7, as encodeQr passes only 0 to 7.
    default:
      return ((x + y) % 2 + x * y % 3) % 2 == 0;
  }
}

class Symbol {
 public:
  explicit Symbol(int version)
      : m_version(version),
        m_size(sideOf(version)),
        m_dark(static_cast<size_t>(m_size * m_size)),
        m_fixed(m_dark.size()) {
    drawPatterns();
  }

  void place(const std::vector<uint8_t>& codewords) {
    size_t bit = 0;
    // Walks pairs of columns from the right edge, alternately up and down. The side is always one
    // more than a multiple of 4, so the first pair goes up.
    for (int right = m_size - 1; right >= 1; right -= 2) {
      if (right == 6) right = 5;  // the vertical timing pattern
      const bool upward = ((right + 1) & 2) == 0;
      for (int step = 0; step < m_size; ++step) {
        const int y = upward ? m_size - 1 - step : step;
        for (int x = right; x >= right - 1; --x) {
          // Modules left over after the last codeword stay light until the mask is applied, such
          // as the 7 in version 2.
          if (fixed(x, y) || bit >= codewords.size() * 8) continue;
          set(x, y, (codewords[bit / 8] >> (7 - bit % 8) & 1) != 0);
          ++bit;
        }
      }
    }
  }

  void applyMask(int mask) {
    for (int y = 0; y < m_size; ++y) {
      for (int x = 0; x < m_size; ++x) {
        // Flipping twice restores the module, so a symbol is masked once, and only after place(),
        // which would overwrite the flips.
        if (!fixed(x, y) && masked(mask, x, y)) set(x, y, !dark(x, y));
      }
    }
    drawFormat(mask);
  }

  // How hard the symbol is to read: long runs, blocks, finder look-alikes and an uneven balance.
  long penalty() const {
    long total = 0;
    for (int line = 0; line < m_size; ++line) {
      for (const bool across : {true, false}) {
        const auto at = [&](int i) { return across ? dark(i, line) : dark(line, i); };
        int run = 1;
        // Goes one past the end so that a run touching the edge is counted too.
        for (int i = 1; i <= m_size; ++i) {
          if (i < m_size && at(i) == at(i - 1)) {
            ++run;
            continue;
          }
          // A run of 5 costs 3, and one of 7 costs 5.
          if (run >= 5) total += 3 + (run - 5);
          run = 1;
        }
        for (int i = 0; i + 11 <= m_size; ++i) {
          static constexpr bool kFinder[2][11] = {{1, 0, 1, 1, 1, 0, 1, 0, 0, 0, 0},
                                                  {0, 0, 0, 0, 1, 0, 1, 1, 1, 0, 1}};
          for (const auto& pattern : kFinder) {
            bool same = true;
            for (int j = 0; j < 11 && same; ++j) same = at(i + j) == pattern[j];
            if (same) total += 40;
          }
        }
      }
    }
    long darkCount = 0;
    for (int y = 0; y < m_size; ++y) {
      for (int x = 0; x < m_size; ++x) {
        darkCount += dark(x, y);
        // Squares may overlap: a 3 by 3 area of one colour holds four of them and costs 12.
        if (x + 1 < m_size && y + 1 < m_size && dark(x, y) == dark(x + 1, y) &&
            dark(x, y) == dark(x, y + 1) && dark(x, y) == dark(x + 1, y + 1))
          total += 3;
      }
    }
    const long all = static_cast<long>(m_size) * m_size;
    // Adds 10 for each full 5% that the dark share is away from half: 265 dark of 441 is about
    // 60.1% and costs 20. The side is odd, so the share is never exactly half and the term never
    // negative.
    total += ((std::abs(darkCount * 20 - all * 10) + all - 1) / all - 1) * 10;
    return total;
  }

  QrModules modules() const { return {m_size, m_dark}; }

 private:
  bool dark(int x, int y) const { return m_dark[index(x, y)] != 0; }
  bool fixed(int x, int y) const { return m_fixed[index(x, y)] != 0; }
  size_t index(int x, int y) const { return static_cast<size_t>(y * m_size + x); }
  void set(int x, int y, bool dark) { m_dark[index(x, y)] = dark; }
  void setFixed(int x, int y, bool dark) {
    set(x, y, dark);
    m_fixed[index(x, y)] = 1;
  }

  void drawPatterns() {
    for (int i = 0; i < m_size; ++i) {
      // The timing lines run the full length here, and the finders drawn next overwrite their
      // ends.
      setFixed(6, i, i % 2 == 0);
      setFixed(i, 6, i % 2 == 0);
    }
    // Finders with their separators, in three corners.
    for (const auto& [cx, cy] : {std::pair{3, 3}, {m_size - 4, 3}, {3, m_size - 4}}) {
      for (int dy = -4; dy <= 4; ++dy) {
        for (int dx = -4; dx <= 4; ++dx) {
          const int x = cx + dx, y = cy + dy;
          const int ring = std::max(std::abs(dx), std::abs(dy));
          // Rings 0, 1 and 3 are dark and ring 2 is light; ring 4 is the light separator, which
          // partly falls outside the symbol.
          if (x >= 0 && x < m_size && y >= 0 && y < m_size) setFixed(x, y, ring != 2 && ring != 4);
        }
      }
    }
    const std::vector<int> centres = alignmentCentres();
    for (const int cy : centres) {
      for (const int cx : centres) {
        const bool onFinder = (cx == 6 && cy == 6) || (cx == 6 && cy == centres.back()) ||
                              (cx == centres.back() && cy == 6);
        if (onFinder) continue;
        for (int dy = -2; dy <= 2; ++dy) {
          for (int dx = -2; dx <= 2; ++dx) {
            setFixed(cx + dx, cy + dy, std::max(std::abs(dx), std::abs(dy)) != 1);
          }
        }
      }
    }
    drawFormat(0);  // reserves its modules; the real mask is drawn over it
    if (m_version >= 7) {
      int remainder = m_version;
      for (int i = 0; i < 12; ++i) remainder = (remainder << 1) ^ ((remainder >> 11) * 0x1f25);
      // Six bits of version and twelve of remainder; version 7 gives 0x07c94. The two copies
      // mirror each other across the diagonal.
      const int bits = m_version << 12 | remainder;
      for (int i = 0; i < 18; ++i) {
        const bool bit = (bits >> i & 1) != 0;
        const int a = m_size - 11 + i % 3, b = i / 3;
        setFixed(a, b, bit);
        setFixed(b, a, bit);
      }
    }
  }

  std::vector<int> alignmentCentres() const {
    if (m_version == 1) return {};
    const int count = m_version / 7 + 2;
    // Centres are counted back from the far edge, so any uneven gap follows the first one. Version
    // 7 has step 16 and centres 6, 22 and 38. For version 32 the formula would give 28 instead of
    // 26.
    const int step = m_version == 32 ? 26 : (m_version * 4 + count * 2 + 1) / (count * 2 - 2) * 2;
    std::vector<int> centres = {6};
    for (int i = count - 2; i >= 0; --i) centres.push_back(m_size - 7 - i * step);
    return centres;
  }

  void drawFormat(int mask) {
    const int data = kLevelBits << 3 | mask;
    int remainder = data;
    for (int i = 0; i < 10; ++i) remainder = (remainder << 1) ^ ((remainder >> 9) * 0x537);
    // Five bits of data and ten of remainder, XORed with a fixed pattern; level L with mask 0
    // gives 0x77c4.
    const int bits = (data << 10 | remainder) ^ 0x5412;
    const auto bit = [bits](int i) { return (bits >> i & 1) != 0; };
    // The first copy bends round the top left finder, stepping over row 6 and column 6, which
    // belong to the timing lines. The second is split between the other two finders.
    for (int i = 0; i <= 5; ++i) setFixed(8, i, bit(i));
    setFixed(8, 7, bit(6));
    setFixed(8, 8, bit(7));
    setFixed(7, 8, bit(8));
    for (int i = 9; i < 15; ++i) setFixed(14 - i, 8, bit(i));
    for (int i = 0; i < 8; ++i) setFixed(m_size - 1 - i, 8, bit(i));
    for (int i = 8; i < 15; ++i) setFixed(8, m_size - 15 + i, bit(i));
    setFixed(8, m_size - 8, true);
  }

  int m_version;
  int m_size;
  std::vector<uint8_t> m_dark;
  std::vector<uint8_t> m_fixed;
};

}  // namespace

Result<QrModules> encodeQr(std::string_view text, int mask) {
  const bool utf8 = !IsAscii(text);
  int version = 1;
  for (;; ++version) {
    if (version > kMaxVersion) return Fail("QR code: {} bytes are too many", text.size());
    // The length field widens at version 10, so the need is worked out anew for each version. In
    // version 1, 17 ASCII bytes need 4 + 8 + 136 = 148 of 152 bits, while 18 need 156 and move to
    // version 2.
    const size_t countBits = version < 10 ? 8 : 16;
    const size_t needed = (utf8 ? 12 : 0) + 4 + countBits + 8 * text.size();
    if (needed <= static_cast<size_t>(dataCodewords(version)) * 8) break;
  }
  BitBuffer bits;
  if (utf8) bits.put(0b0111'00011010, 12);  // ECI 26: UTF-8
  bits.put(0b0100, 4);                      // bytes
  bits.put(static_cast<uint32_t>(text.size()), version < 10 ? 8 : 16);
  for (const char c : text) bits.put(static_cast<uint8_t>(c), 8);
  const size_t capacity = static_cast<size_t>(dataCodewords(version)) * 8;
  // The terminator is cut short when fewer than four bits are left.
  bits.put(0, static_cast<int>(std::min<size_t>(4, capacity - bits.size())));
  bits.put(0, static_cast<int>((8 - bits.size() % 8) % 8));
  // The XOR switches the padding between 0xec and 0x11.
  for (uint32_t pad = 0xec; bits.size() < capacity; pad ^= 0xec ^ 0x11) bits.put(pad, 8);

  Symbol symbol(version);
  symbol.place(withCorrection(bits.bytes(), version));
  if (mask < 0) {
    long best = 0;
    for (int candidate = 0; candidate < 8; ++candidate) {
      Symbol trial = symbol;
      trial.applyMask(candidate);
      const long penalty = trial.penalty();
      // A negative mask also means that nothing has been tried yet, so the first candidate is
      // taken whatever its penalty. On a tie the lower number stays.
      if (mask < 0 || penalty < best) {
        mask = candidate;
        best = penalty;
      }
    }
  }
  symbol.applyMask(mask % 8);
  return symbol.modules();
}

}  // namespace kestrune::app
