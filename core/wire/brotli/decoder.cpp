/*
 * Decompresses a whole brotli stream in memory, up to a byte limit. Decoder reads the window size
 * and then meta-blocks until the one marked last. A compressed meta-block first declares its block
 * types, context maps and prefix codes, then gives commands that add literal bytes and copy
 * earlier output or a dictionary word. One BitReader is shared by all the steps, so fields must be
 * read in exactly the stream's order. The output, the window and the last four distances carry
 * over between meta-blocks; the codes don't.
 */
#include "core/wire/brotli/decoder.h"

#include <numeric>

#include "core/wire/brotli/dictionary.h"

namespace kestrune::brotli {
namespace {

constexpr char kInvalid[] = "brotli: invalid stream";

// Bits are taken from the low end of each byte first. Reading past the end gives zeros and is
// remembered, so that a loop can stop on it.
class BitReader {
 public:
  explicit BitReader(ByteView bytes) : bytes_(bytes) {}

  // Loads no more bytes than it needs, so fewer than eight bits are held after each call. That is
  // why SkipToByte can drop the rest of a byte with one read, and why Take can then start at
  // next_.
  uint32_t Bits(int count) {
    while (held_ < count) {
      bits_ |= uint64_t{NextByte()} << held_;
      held_ += 8;
    }
    const auto value = static_cast<uint32_t>(bits_ & ((uint64_t{1} << count) - 1));
    bits_ >>= count;
    held_ -= count;
    return value;
  }
  uint32_t Bit() { return Bits(1); }

  // Moves to the next whole byte; the bits passed over must be zero.
  bool SkipToByte() { return Bits(held_) == 0; }
  // Whole bytes, from a byte boundary.
  ByteView Take(size_t count) {
    if (count > bytes_.size() - next_) {
      overrun_ = true;
      return {};
    }
    const ByteView taken = bytes_.subspan(next_, count);
    next_ += count;
    return taken;
  }

  bool overrun() const { return overrun_; }
  bool at_end() const { return next_ == bytes_.size(); }

 private:
  uint8_t NextByte() {
    if (next_ < bytes_.size()) return bytes_[next_++];
    overrun_ = true;
    return 0;
  }

  ByteView bytes_;
  size_t next_ = 0;
  uint64_t bits_ = 0;
  int held_ = 0;
  bool overrun_ = false;
};

constexpr int kMaxCodeLength = 15;

// A canonical prefix code. A code of one symbol takes no bits.
class PrefixCode {
 public:
  // Sorts the symbols by code length and then by value, which is all a canonical code needs. The
  // lengths {2, 1, 2} give the order 1, 0, 2 and the codes 0 for symbol 1, 10 for symbol 0 and 11
  // for symbol 2.
  static Result<PrefixCode> FromLengths(std::span<const uint8_t> lengths) {
    PrefixCode code;
    int used = 0;
    for (size_t symbol = 0; symbol < lengths.size(); ++symbol) {
      if (lengths[symbol] == 0) continue;
      ++code.count_[lengths[symbol]];
      code.only_ = static_cast<int>(symbol);
      ++used;
    }
    if (used == 0) return Fail(kInvalid);
    if (used > 1) code.only_ = -1;
    for (int length = 1; length <= kMaxCodeLength; ++length) {
      for (size_t symbol = 0; symbol < lengths.size(); ++symbol) {
        if (lengths[symbol] == length) code.symbols_.push_back(static_cast<uint16_t>(symbol));
      }
    }
    return code;
  }

  // Walks one bit at a time; first is the lowest code of the current length and index its place in
  // symbols_. With lengths {2, 1, 2} and the bits 1, 1, the first step finds 1 outside the single
  // one-bit code and moves first to 2; the second has code 3 and gives symbols_[1 + 3 - 2], which
  // is symbol 2.
  int Decode(BitReader& reader) const {
    if (only_ >= 0) return only_;
    int code = 0, first = 0, index = 0;
    for (int length = 1; length <= kMaxCodeLength; ++length) {
      code |= static_cast<int>(reader.Bit());
      const int count = count_[length];
      if (code - first < count) return symbols_[index + code - first];
      index += count;
      first = (first + count) << 1;
      code <<= 1;
    }
    return 0;  // unreachable for the complete codes that reading allows
  }

 private:
  std::array<uint16_t, kMaxCodeLength + 1> count_{};
  std::vector<uint16_t> symbols_;
  int only_ = -1;
};

int BitsFor(int alphabet) {
  int bits = 0;
  while ((1 << bits) < alphabet) ++bits;
  return bits;
}

Result<PrefixCode> ReadSimpleCode(BitReader& reader, int alphabet) {
  const int count = static_cast<int>(reader.Bits(2)) + 1;
  const int bits = BitsFor(alphabet);
  int symbols[4];
  for (int i = 0; i < count; ++i) {
    symbols[i] = static_cast<int>(reader.Bits(bits));
    // The width can hold more than the alphabet, as 10 bits do for 704 symbols, and the value
    // indexes lengths below.
    if (symbols[i] >= alphabet) return Fail(kInvalid);
    for (int j = 0; j < i; ++j) {
      if (symbols[j] == symbols[i]) return Fail(kInvalid);
    }
  }
  // The code lengths, in the order the symbols came.
  static constexpr uint8_t kLengths[5][4] = {{0}, {1, 1}, {1, 2, 2}, {2, 2, 2, 2}, {1, 2, 3, 3}};
  // The extra bit is in the stream for four symbols alone, and picks between the lengths 2, 2, 2,
  // 2 and 1, 2, 3, 3.
  const int shape = count == 4 && reader.Bit() ? 4 : count - 1;
  std::vector<uint8_t> lengths(alphabet);
  // A lone symbol gets a length of 1 merely to be counted; FromLengths then makes it a code of no
  // bits.
  for (int i = 0; i < count; ++i) lengths[symbols[i]] = shape == 0 ? 1 : kLengths[shape][i];
  return PrefixCode::FromLengths(lengths);
}

Result<PrefixCode> ReadPrefixCode(BitReader& reader, int alphabet) {
  // A value of 1 marks a simple code; 0, 2 or 3 is the number of entries of kOrder to leave at
  // zero.
  const uint32_t skip = reader.Bits(2);
  if (skip == 1) return ReadSimpleCode(reader, alphabet);

  // The lengths of the code that the code lengths are written in, each in a fixed code.
  static constexpr uint8_t kOrder[18] = {1, 2, 3, 4,  0,  5,  17, 6,  16,
                                         7, 8, 9, 10, 11, 12, 13, 14, 15};
  static constexpr uint8_t kFixedLength[16] = {2, 2, 2, 3, 2, 2, 2, 4, 2, 2, 2, 3, 2, 2, 2, 4};
  static constexpr uint8_t kFixedValue[16] = {0, 4, 3, 2, 0, 4, 3, 1, 0, 4, 3, 2, 0, 4, 3, 5};
  uint8_t length_lengths[18] = {};
  // space is what remains of the code, in 32nds: a length of 2 takes 8. A complete code ends at
  // exactly zero; a single symbol may leave some over, as it takes no bits.
  int space = 32, used = 0;
  for (size_t i = skip; i < std::size(kOrder); ++i) {
    // Peek four bits, then give back those the fixed code did not use.
    BitReader peek = reader;
    // An overrun in the copy is dropped with it, so looking past the last byte is no error unless
    // the real read goes there too.
    const uint32_t bits = peek.Bits(4);
    reader.Bits(kFixedLength[bits]);
    const uint8_t length = kFixedValue[bits];
    length_lengths[kOrder[i]] = length;
    if (length != 0) {
      space -= 32 >> length;
      ++used;
      if (space <= 0) break;
    }
  }
  if (used != 1 && space != 0) return Fail(kInvalid);
  const PrefixCode length_code = TRY(PrefixCode::FromLengths(length_lengths));

  std::vector<uint8_t> lengths(alphabet);
  int symbol = 0, previous = 8, repeat = 0, repeat_length = 0;
  space = 1 << 15;
  while (symbol < alphabet && space > 0) {
    if (reader.overrun()) return Fail(kInvalid);
    const int length = length_code.Decode(reader);
    if (length < 16) {
      repeat = 0;
      lengths[symbol++] = static_cast<uint8_t>(length);
      if (length != 0) {
        previous = length;
        space -= (1 << 15) >> length;
      }
      continue;
    }
    const int extra = length == 16 ? 2 : 3;
    const int new_length = length == 16 ? previous : 0;
    if (repeat_length != new_length) {
      repeat = 0;
      repeat_length = new_length;
    }
    const int old_repeat = repeat;
    // Repeats of the same length in a row build one larger number. A 17 with extra bits 7 gives 10
    // zeros; another with extra bits 1 makes the total (10 - 2) * 8 + 1 + 3 = 68, so 58 more are
    // added.
    if (repeat > 0) repeat = (repeat - 2) << extra;
    repeat += static_cast<int>(reader.Bits(extra)) + 3;
    const int added = repeat - old_repeat;
    if (symbol + added > alphabet) return Fail(kInvalid);
    std::fill_n(lengths.begin() + symbol, added, static_cast<uint8_t>(repeat_length));
    symbol += added;
    if (repeat_length != 0) space -= added << (15 - repeat_length);
  }
  // Zero means a complete code, in which each bit pattern leads to a symbol, as Decode relies on;
  // too few or too many lengths end here.
  if (space != 0) return Fail(kInvalid);
  return PrefixCode::FromLengths(lengths);
}

// Lengths of blocks, inserts and copies: a code, then extra bits added to its base.
struct Range {
  uint32_t base;
  uint8_t extra;
};
// Each base is the previous one plus the span of its extra bits: code 4 covers 17 to 24, and code
// 5 starts at 25.
constexpr Range kBlockCounts[26] = {
    {1, 2},     {5, 2},     {9, 2},     {13, 2},    {17, 3},    {25, 3},  {33, 3},
    {41, 3},    {49, 4},    {65, 4},    {81, 4},    {97, 4},    {113, 5}, {145, 5},
    {177, 5},   {209, 5},   {241, 6},   {305, 6},   {369, 7},   {497, 8}, {753, 9},
    {1265, 10}, {2289, 11}, {4337, 12}, {8433, 13}, {16625, 24}};
constexpr Range kInsertLengths[24] = {
    {0, 0},   {1, 0},   {2, 0},   {3, 0},   {4, 0},     {5, 0},     {6, 1},     {8, 1},
    {10, 2},  {14, 2},  {18, 3},  {26, 3},  {34, 4},    {50, 4},    {66, 5},    {98, 5},
    {130, 6}, {194, 7}, {322, 8}, {578, 9}, {1090, 10}, {2114, 12}, {6210, 14}, {22594, 24}};
constexpr Range kCopyLengths[24] = {{2, 0},   {3, 0},   {4, 0},   {5, 0},   {6, 0},     {7, 0},
                                    {8, 0},   {9, 0},   {10, 1},  {12, 1},  {14, 2},    {18, 2},
                                    {22, 3},  {30, 3},  {38, 4},  {54, 4},  {70, 5},    {102, 5},
                                    {134, 6}, {198, 7}, {326, 8}, {582, 9}, {1094, 10}, {2118, 24}};

uint32_t ReadLength(BitReader& reader, const Range& range) {
  return range.base + reader.Bits(range.extra);
}

// Gives 0 to 255: a width of 3 means 8 plus three more bits, so 8 to 15. Callers add one to get a
// count, and the highest index, 255, still fits the bytes of a context map.
uint32_t ReadCount(BitReader& reader) {
  if (!reader.Bit()) return 0;
  const int bits = static_cast<int>(reader.Bits(3));
  return bits == 0 ? 1 : (1u << bits) + reader.Bits(bits);
}

// Literals, insert-and-copy commands and distances each come in blocks of a type, which picks
// the prefix code or the context map.
struct Blocks {
  uint32_t types = 1;
  PrefixCode type_code, count_code;
  // Equal to the longest meta-block, so literals of a single type never need a switch, for which
  // no codes would have been read.
  uint32_t left = 1 << 24;
  uint32_t type = 0, previous = 1;

  Status Read(BitReader& reader) {
    types = ReadCount(reader) + 1;
    if (types < 2) return {};
    type_code = TRY(ReadPrefixCode(reader, static_cast<int>(types) + 2));
    count_code = TRY(ReadPrefixCode(reader, 26));
    left = ReadLength(reader, kBlockCounts[count_code.Decode(reader)]);
    return {};
  }

  // Gives the type of the next item.
  uint32_t Next(BitReader& reader) {
    if (left == 0) {
      const auto symbol = static_cast<uint32_t>(type_code.Decode(reader));
      // 0 goes back to the previous type, 1 moves to the next with wrap-around, and the rest name
      // a type plus two. With three types and the current one 2, symbol 1 gives 3, which wraps to
      // 0.
      uint32_t next = symbol == 0 ? previous : symbol == 1 ? type + 1 : symbol - 2;
      if (next >= types) next -= types;
      previous = type;
      type = next;
      left = ReadLength(reader, kBlockCounts[count_code.Decode(reader)]);
    }
    --left;
    return type;
  }
};

Result<std::vector<uint8_t>> ReadContextMap(BitReader& reader, size_t size, uint32_t trees) {
  std::vector<uint8_t> map(size);
  if (trees < 2) return map;
  // Symbols 1 to max_run stand for runs of zeros, and the non-zero tree numbers move up by
  // max_run. With max_run 2, symbol 2 is a run of 4 to 7 zeros and symbol 3 is tree 1.
  const uint32_t max_run = reader.Bit() ? reader.Bits(4) + 1 : 0;
  const PrefixCode code = TRY(ReadPrefixCode(reader, static_cast<int>(trees + max_run)));
  for (size_t i = 0; i < size;) {
    if (reader.overrun()) return Fail(kInvalid);
    const auto symbol = static_cast<uint32_t>(code.Decode(reader));
    if (symbol == 0) {
      map[i++] = 0;
    } else if (symbol <= max_run) {
      const size_t zeros = (size_t{1} << symbol) + reader.Bits(static_cast<int>(symbol));
      if (zeros > size - i) return Fail(kInvalid);
      i += zeros;  // already zero
    } else {
      map[i++] = static_cast<uint8_t>(symbol - max_run);
    }
  }
  if (reader.Bit()) {
    // Undo a move-to-front coding.
    std::array<uint8_t, 256> order;
    std::iota(order.begin(), order.end(), 0);
    // The indexes 2, 0, 1 become 2, 2, 0: the first takes 2 and moves it to the front, the second
    // takes it again, and the third takes the 0 that was pushed back.
    for (uint8_t& value : map) {
      const uint8_t index = value;
      value = order[index];
      std::copy_backward(order.begin(), order.begin() + index, order.begin() + index + 1);
      order[0] = value;
    }
  }
  for (const uint8_t tree : map) {
    if (tree >= trees) return Fail(kInvalid);
  }
  return map;
}

// What a literal's two predecessors say about it, by the four context modes. For UTF-8, the
// classes of ASCII bytes are listed; others part by their role in a sequence.
constexpr uint8_t kAsciiAsLast[128] = {
    0,  0,  0,  0,  0,  0,  0,  0,  0,  4,  4,  0,  0,  4,  0,  0,   //
    0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,   //
    8,  12, 16, 12, 12, 20, 12, 16, 24, 28, 12, 12, 32, 12, 36, 12,  //
    44, 44, 44, 44, 44, 44, 44, 44, 44, 44, 32, 32, 24, 40, 28, 12,  //
    12, 48, 52, 52, 52, 48, 52, 52, 52, 48, 52, 52, 52, 52, 52, 48,  //
    52, 52, 52, 52, 52, 48, 52, 52, 52, 52, 52, 24, 12, 28, 12, 12,  //
    12, 56, 60, 60, 60, 56, 60, 60, 60, 56, 60, 60, 60, 60, 60, 56,  //
    60, 60, 60, 60, 60, 56, 60, 60, 60, 60, 60, 24, 12, 28, 12, 0};
constexpr uint8_t kAsciiAsSecondLast[128] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                             0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                             0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  //
                                             2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1,  //
                                             1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,  //
                                             2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1,  //
                                             1, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3,  //
                                             3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 1, 1, 1, 1, 0};

// An ASCII last byte gives a multiple of four and the second-last gives 0 to 3, so the parts don't
// overlap. After "he" the context is 56 | 3 = 59.
uint8_t Utf8Context(uint8_t p1, uint8_t p2) {
  const uint8_t last = p1 < 0x80 ? kAsciiAsLast[p1] : (p1 < 0xc0 ? 0 : 2) + (p1 & 1);
  const uint8_t second_last = p2 < 0x80 ? kAsciiAsSecondLast[p2] : p2 < 0xe0 ? 0 : 2;
  return last | second_last;
}

uint8_t SignedClass(uint8_t byte) {
  if (byte == 0) return 0;
  if (byte < 0x10) return 1;
  if (byte < 0x40) return 2;
  if (byte < 0x80) return 3;
  if (byte < 0xc0) return 4;
  if (byte < 0xf0) return 5;
  return byte < 0xff ? 6 : 7;
}

// p1 is the byte just before and p2 the one before that. Each mode gives a value below 64, the
// number of map entries that a literal type has.
uint8_t LiteralContext(uint32_t mode, uint8_t p1, uint8_t p2) {
  switch (mode) {
    case 0:
      return p1 & 0x3f;
    case 1:
      return p1 >> 2;
    case 2:
      return Utf8Context(p1, p2);
    default:
      return static_cast<uint8_t>(SignedClass(p1) << 3 | SignedClass(p2));
  }
}

// log2 of the number of dictionary words of each length, from 4 to 24 bytes.
constexpr uint8_t kWordBits[25] = {0, 0, 0, 0, 10, 10, 11, 11, 10, 10, 10, 10, 10,
                                   9, 9, 8, 7, 7,  8,  7,  7,  6,  6,  5,  5};

constexpr std::array<uint32_t, 25> kWordOffsets = [] {
  std::array<uint32_t, 25> offsets{};
  // Words are stored by length, shortest first: those of 5 bytes start at 4 << 10 = 4096, those of
  // 6 at 4096 + (5 << 10) = 9216.
  for (int length = 4; length < 24; ++length) {
    offsets[length + 1] = offsets[length] + (static_cast<uint32_t>(length) << kWordBits[length]);
  }
  return offsets;
}();
static_assert(kWordOffsets[24] + (24u << kWordBits[24]) == kDictionarySize);

// Makes a letter upper case, as brotli does it for UTF-8, and gives the bytes it spans.
size_t ToUpper(std::span<uint8_t> at) {
  if (at[0] < 0xc0) {
    if (at[0] >= 'a' && at[0] <= 'z') at[0] ^= 32;
    return 1;
  }
  if (at[0] < 0xe0) {
    if (at.size() > 1) at[1] ^= 32;
    return std::min<size_t>(2, at.size());
  }
  if (at.size() > 2) at[2] ^= 5;
  return std::min<size_t>(3, at.size());
}

// The low bits of the id pick the word and the rest the transform. For length 5, which has 10
// bits, id 2053 is transform 2 and word 5, at 4096 + 25 in the dictionary. The caller must keep
// the length within 4 to 24.
Status AppendWord(Bytes& out, uint32_t length, uint32_t word_id) {
  const uint32_t bits = kWordBits[length];
  const uint32_t transform = word_id >> bits;
  if (transform >= kTransformCount) return Fail(kInvalid);
  const uint8_t* word =
      kDictionary + kWordOffsets[length] + (word_id & ((1u << bits) - 1)) * length;
  const Transform& t = kTransforms[transform];
  Bytes body(word, word + length);
  if (t.change == WordChange::kOmitFirst) {
    body.erase(body.begin(), body.begin() + std::min<size_t>(t.omit, body.size()));
  } else if (t.change == WordChange::kOmitLast) {
    body.resize(body.size() - std::min<size_t>(t.omit, body.size()));
  } else if (t.change == WordChange::kUppercaseFirst && !body.empty()) {
    ToUpper(body);
  } else if (t.change == WordChange::kUppercaseAll) {
    for (size_t i = 0; i < body.size();) i += ToUpper(std::span(body).subspan(i));
  }
  Append(out, AsBytes(t.prefix));
  Append(out, body);
  Append(out, AsBytes(t.suffix));
  return {};
}

class Decoder {
 public:
  Decoder(ByteView compressed, size_t limit) : reader_(compressed), limit_(limit) {}

  Result<Bytes> Run() {
    TRY(ReadWindow());
    for (;;) {
      const bool last = reader_.Bit();
      // The second bit is in the stream for a last block alone, so the order of the two tests
      // matters.
      if (last && reader_.Bit()) break;  // the last block is empty
      TRY(ReadMetaBlock(last));
      if (reader_.overrun()) return Fail(kInvalid);
      if (last) break;
    }
    if (!reader_.SkipToByte() || reader_.overrun() || !reader_.at_end()) return Fail(kInvalid);
    return std::move(out_);
  }

 private:
  // The width is 16 bits for a lone 0, 18 to 24 for a non-zero n, and 17 or 10 to 15 through m.
  // The window is 16 bytes less than the power of two, so 65520 for 16 bits.
  Status ReadWindow() {
    int bits = 16;
    if (reader_.Bit()) {
      const uint32_t n = reader_.Bits(3);
      if (n != 0) {
        bits = 17 + static_cast<int>(n);
      } else {
        const uint32_t m = reader_.Bits(3);
        if (m == 1) return Fail(kInvalid);
        bits = m == 0 ? 17 : 8 + static_cast<int>(m);
      }
    }
    window_ = (size_t{1} << bits) - 16;
    return {};
  }

  Status Room(size_t more) {
    // The subtraction can't wrap: ReadMetaBlock reserves each block's length first, and
    // ReadCompressed fails if it goes past that, so decoding goes on only while the output is
    // within the limit.
    if (more > limit_ - out_.size()) return Fail("brotli: more than {} bytes", limit_);
    return {};
  }

  Status ReadMetaBlock(bool last) {
    const uint32_t nibbles = reader_.Bits(2);
    if (nibbles == 3) {
      // Metadata, which is skipped.
      if (last || reader_.Bit()) return Fail(kInvalid);
      const int skip_bytes = static_cast<int>(reader_.Bits(2));
      uint32_t skip = 0;
      for (int i = 0; i < skip_bytes; ++i) {
        const uint32_t byte = reader_.Bits(8);
        if (i > 0 && i == skip_bytes - 1 && byte == 0) return Fail(kInvalid);
        skip |= byte << (8 * i);
      }
      if (!reader_.SkipToByte()) return Fail(kInvalid);
      reader_.Take(skip_bytes == 0 ? 0 : skip + 1);
      return {};
    }
    uint32_t length = 0;
    for (uint32_t i = 0; i < nibbles + 4; ++i) {
      const uint32_t nibble = reader_.Bits(4);
      if (i > 3 && i == nibbles + 3 && nibble == 0) return Fail(kInvalid);
      length |= nibble << (4 * i);
    }
    // The stream stores one less than the length. The limit is tested on this declared length,
    // before any of the block is decoded.
    ++length;
    TRY(Room(length));
    if (!last && reader_.Bit()) {
      if (!reader_.SkipToByte()) return Fail(kInvalid);
      const ByteView stored = reader_.Take(length);
      if (reader_.overrun()) return Fail(kInvalid);
      Append(out_, stored);
      return {};
    }
    return ReadCompressed(out_.size() + length);
  }

  Status ReadCompressed(size_t end) {
    Blocks literals, commands, distances;
    TRY(literals.Read(reader_));
    TRY(commands.Read(reader_));
    TRY(distances.Read(reader_));
    const uint32_t postfix = reader_.Bits(2);
    const uint32_t direct = reader_.Bits(4) << postfix;
    std::vector<uint8_t> modes(literals.types);
    for (uint8_t& mode : modes) mode = static_cast<uint8_t>(reader_.Bits(2));
    const uint32_t literal_trees = ReadCount(reader_) + 1;
    const std::vector<uint8_t> literal_map =
        TRY(ReadContextMap(reader_, 64 * literals.types, literal_trees));
    const uint32_t distance_trees = ReadCount(reader_) + 1;
    const std::vector<uint8_t> distance_map =
        TRY(ReadContextMap(reader_, 4 * distances.types, distance_trees));
    std::vector<PrefixCode> literal_codes, command_codes, distance_codes;
    for (uint32_t i = 0; i < literal_trees; ++i) {
      literal_codes.push_back(TRY(ReadPrefixCode(reader_, 256)));
    }
    for (uint32_t i = 0; i < commands.types; ++i) {
      command_codes.push_back(TRY(ReadPrefixCode(reader_, 704)));
    }
    const int distance_alphabet = static_cast<int>(16 + direct + (48u << postfix));
    for (uint32_t i = 0; i < distance_trees; ++i) {
      distance_codes.push_back(TRY(ReadPrefixCode(reader_, distance_alphabet)));
    }

    while (out_.size() < end) {
      // Zeros read past the end can go on decoding as commands, so the loop has to look for
      // itself.
      if (reader_.overrun()) return Fail(kInvalid);
      const int command = command_codes[commands.Next(reader_)].Decode(reader_);
      // Eleven cells of 64 commands: insert and copy codes, and whether the distance is implied.
      static constexpr uint8_t kInsertBase[11] = {0, 0, 0, 0, 8, 8, 0, 16, 8, 16, 16};
      static constexpr uint8_t kCopyBase[11] = {0, 8, 0, 8, 0, 8, 16, 0, 16, 8, 16};
      // Command 200 is cell 3, with insert code 0 + 1 and copy code 8 + 0: one literal, then a
      // copy of 10 or 11 bytes. Commands below 128, in cells 0 and 1, reuse the last distance and
      // read no distance code.
      const int cell = command >> 6;
      const uint32_t insert =
          ReadLength(reader_, kInsertLengths[kInsertBase[cell] + ((command >> 3) & 7)]);
      const uint32_t copy = ReadLength(reader_, kCopyLengths[kCopyBase[cell] + (command & 7)]);
      if (insert > end - out_.size()) return Fail(kInvalid);
      for (uint32_t i = 0; i < insert; ++i) {
        const uint32_t type = literals.Next(reader_);
        const size_t size = out_.size();
        const uint8_t p1 = size > 0 ? out_[size - 1] : 0;
        const uint8_t p2 = size > 1 ? out_[size - 2] : 0;
        const uint8_t tree = literal_map[64 * type + LiteralContext(modes[type], p1, p2)];
        out_.push_back(static_cast<uint8_t>(literal_codes[tree].Decode(reader_)));
      }
      // The final command may end with its literals; its copy length was read but has no use.
      if (out_.size() == end) break;

      uint32_t code = 0;
      if (cell >= 2) {
        const uint32_t type = distances.Next(reader_);
        const uint32_t context = copy > 4 ? 3 : copy - 2;
        code =
            static_cast<uint32_t>(distance_codes[distance_map[4 * type + context]].Decode(reader_));
      }
      const int64_t distance = TRY(Distance(code, postfix, direct));
      const size_t reach = std::min(window_, out_.size());
      // A distance beyond what can be copied names a dictionary word: with a reach of 100,
      // distance 101 is word id 0. The continue below keeps such distances out of recent_.
      if (static_cast<uint64_t>(distance) > reach) {
        if (copy < 4 || copy > 24) return Fail(kInvalid);
        TRY(AppendWord(out_, copy,
                       static_cast<uint32_t>(distance - static_cast<int64_t>(reach) - 1)));
        if (out_.size() > end) return Fail(kInvalid);
        continue;
      }
      // Reusing the last distance must not store it again, or an older one would drop out of the
      // four.
      if (code != 0) {
        recent_[next_recent_++ & 3] = distance;
      }
      if (copy > end - out_.size()) return Fail(kInvalid);
      size_t from = out_.size() - static_cast<size_t>(distance);
      // Goes byte by byte, as the source may overlap what is being written: a distance of 1 and a
      // copy of 5 repeat the last byte five times.
      for (uint32_t i = 0; i < copy; ++i) out_.push_back(out_[from++]);
    }
    return {};
  }

  // A back of 1 is the newest. The mask keeps the index in range even when the subtraction wraps,
  // so at the start 1 to 4 give 4, 11, 15 and 16.
  int64_t Recent(int back) const { return recent_[(next_recent_ - back) & 3]; }

  Result<int64_t> Distance(uint32_t code, uint32_t postfix, uint32_t direct) {
    int64_t distance;
    if (code < 16) {
      // The last four distances, or the last two nudged.
      static constexpr uint8_t kBack[16] = {1, 2, 3, 4, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2};
      static constexpr int8_t kNudge[16] = {0, 0, 0, 0, -1, 1, -2, 2, -3, 3, -1, 1, -2, 2, -3, 3};
      distance = Recent(kBack[code]) + kNudge[code];
    } else if (code < 16 + direct) {
      distance = code - 15;
    } else {
      const uint32_t value = code - direct - 16;
      // With postfix and direct both zero, code 16 has one extra bit and offset 0, for distances 1
      // and 2; code 17 has offset 2, for 3 and 4; code 18 has two bits and offset 4, for 5 to 8.
      const int bits = 1 + static_cast<int>(value >> (postfix + 1));
      const uint32_t high = value >> postfix;
      const uint32_t low = value & ((1u << postfix) - 1);
      const int64_t offset = ((2 + int64_t{high & 1}) << bits) - 4;
      distance = ((offset + reader_.Bits(bits)) << postfix) + low + direct + 1;
    }
    // A nudge can reach zero or below, as when the last distance is 1 and code 4 takes one off.
    if (distance <= 0) return Fail(kInvalid);
    return distance;
  }

  BitReader reader_;
  size_t limit_;
  size_t window_ = 0;
  Bytes out_;
  int64_t recent_[4] = {16, 15, 11, 4};
  uint32_t next_recent_ = 0;
};

}  // namespace

Result<Bytes> Decompress(ByteView compressed, size_t limit) {
  return Decoder(compressed, limit).Run();
}

}  // namespace kestrune::brotli
