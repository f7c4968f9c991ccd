#include "core/Corvane/transport/sudoku/obfs/sudoku/table.h"

#include <bit>
#include <cmath>
#include <numeric>
#include <set>
#include <thread>

#include "base/encoding.h"
#include "core/Corvane/transport/sudoku/obfs/sudoku/encode_avx2.h"
#include "core/wire/crypto/digest.h"
#include "tests/support/result_matchers.h"

namespace kestrune::sudoku {
namespace {

using namespace test;

TEST(Grids, AreThe288InOrder) {
  const std::vector<Grid> grids = GenerateAllGrids();
  ASSERT_EQ(grids.size(), 288);
  EXPECT_EQ(grids[0], (Grid{1, 2, 3, 4, 3, 4, 1, 2, 2, 1, 4, 3, 4, 3, 2, 1}));
  EXPECT_TRUE(std::is_sorted(grids.begin(), grids.end()));
  EXPECT_EQ(std::set<Grid>(grids.begin(), grids.end()).size(), 288);
}

TEST(Layouts, PlaceHintsAndPaddingAsDescribed) {
  const ByteLayoutPtr ascii = Must(NewAsciiLayout());
  const ByteLayoutPtr entropy = Must(NewEntropyLayout());
  const ByteLayoutPtr custom = Must(NewCustomLayout("xpxvvpvv"));
  EXPECT_EQ(ascii->encode_hint[2][9], 0x69);
  EXPECT_EQ(ascii->encode_hint[3][15], 0x0a);
  EXPECT_EQ(entropy->encode_hint[2][9], 0x49);
  EXPECT_EQ(entropy->encode_hint[3][15], 0x6f);
  EXPECT_EQ(custom->encode_hint[2][9], 0xf1);
  EXPECT_EQ(custom->encode_hint[3][15], 0xff);
  EXPECT_EQ(custom->encode_hint[0][0], 0xa0);
  EXPECT_EQ(custom->padding_pool.size(), 44);
  EXPECT_EQ(custom->pad_marker, 0x2f);
  EXPECT_EQ(custom->name, "custom(xpxvvpvv)");
  EXPECT_EQ(Must(NewCustomLayout(" X P X V V P V V "))->encode_hint, custom->encode_hint);

  for (const ByteLayoutPtr& layout : {ascii, entropy, custom}) {
    for (int g = 0; g < 64; ++g) {
      const uint8_t byte = layout->encode_group[g];
      EXPECT_TRUE(layout->group_valid[byte]);
      EXPECT_EQ(layout->decode_group[byte], g) << layout->name;
    }
    for (const uint8_t pad : layout->padding_pool) EXPECT_FALSE(layout->IsHint(pad));
    // The reader's fast loop knows a hint by this rule alone.
    for (int b = 0; b < 256; ++b) {
      EXPECT_EQ(layout->IsHint(b),
                (b & layout->hint_mask) == layout->hint_value || b == layout->hint_extra)
          << layout->name << " " << b;
    }
  }
  EXPECT_EQ(entropy->padding_pool.front(), 0x80);
  EXPECT_EQ(entropy->padding_pool[1], 0x10);
  EXPECT_EQ(entropy->padding_pool.back(), 0x17);
}

TEST(Layouts, RefuseBadPatterns) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"xpxvvpv", "custom table must have 8 symbols, got 7"},
      {"xpxvvpva", "invalid char 'a' in custom table"},
      {"xxxvvpvv", "custom table must contain exactly 2 x, 2 p, 4 v"},
  };
  for (const auto& [pattern, text] : cases) EXPECT_EQ(ErrorText(NewCustomLayout(pattern)), text);
}

TEST(TableTypes, ParseAndNormalise) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {" Prefer_ASCII ", "prefer_ascii"},
      {"", "prefer_entropy"},
      {"up_entropy_down_ascii", "up_entropy_down_ascii"},
      {"UP_ASCII_DOWN_", "up_ascii_down_entropy"},
      {"up_ascii_down_ascii", "prefer_ascii"},
      {"up__down_", "prefer_entropy"},
      {"up_ascii", "invalid ascii mode: up_ascii"},
      {"ascii_down_entropy", "invalid ascii mode: ascii_down_entropy"},
      {"up_binary_down_ascii", "invalid ascii mode: up_binary_down_ascii"},
  };
  for (const auto& [type, expected] : cases) {
    const Result<std::string> normal = NormalizeASCIIMode(type);
    EXPECT_EQ(normal ? *normal : ErrorText(normal), expected) << type;
  }
}

TEST(Tables, AreTheSameOnEveryBuildAndDifferByKey) {
  const TablePtr one = Must(Table::NewWithCustom("key", "prefer_entropy", ""));
  const TablePtr again = Must(Table::NewWithCustom("key", "prefer_entropy", ""));
  const TablePtr other = Must(Table::NewWithCustom("other", "prefer_entropy", ""));
  EXPECT_EQ(one->Hint(), again->Hint());
  EXPECT_NE(one->Hint(), other->Hint());
  size_t differing = 0;
  for (int b = 0; b < 256; ++b) {
    EXPECT_TRUE(std::ranges::equal(one->Encodings(b), again->Encodings(b)));
    differing += !std::ranges::equal(one->Encodings(b), other->Encodings(b));
  }
  EXPECT_GT(differing, 200);
  EXPECT_EQ(&one->Opposite(), one.get());
  EXPECT_NE(one->Hint(), Must(Table::NewWithCustom("key", "prefer_ascii", ""))->Hint());
  EXPECT_NE(one->Hint(), Must(Table::NewWithCustom("key", "prefer_entropy", "xpxvvpvv"))->Hint());
}

TEST(Tables, DecodeEveryEncodingInEveryOrder) {
  for (const std::string_view type : {"prefer_ascii", "prefer_entropy"}) {
    const TablePtr table = Must(Table::NewWithCustom("k", type, "vvpxpxvv"));
    std::set<uint32_t> keys;
    // All of them at once too, as a reader decodes a long read.
    Bytes all, expected;
    for (int b = 0; b < 256; ++b) {
      for (const Table::HintGroup& group : table->Encodings(b)) {
        all.insert(all.end(), group.rbegin(), group.rend());
        expected.push_back(uint8_t(b));
      }
    }
    Bytes decoded(expected.size());
    ASSERT_TRUE(table->DecodeGroups(all, decoded.data()));
    EXPECT_EQ(decoded, expected);
    for (int b = 0; b < 256; ++b) {
      const auto& groups = table->Encodings(b);
      ASSERT_FALSE(groups.empty());
      for (Table::HintGroup group : groups) {
        for (const uint8_t byte : group) EXPECT_TRUE(table->layout().IsHint(byte));
        EXPECT_TRUE(keys.insert(DecodeKey(group[0], group[1], group[2], group[3])).second);
        std::sort(group.begin(), group.end());
        do {
          EXPECT_EQ(table->Decode(DecodeKey(group[0], group[1], group[2], group[3])), b);
        } while (std::next_permutation(group.begin(), group.end()));
      }
    }
  }
}

TEST(Tables, RefuseFourBytesThatAreNoGroup) {
  const TablePtr table = Must(Table::NewWithCustom("k", "prefer_entropy", ""));
  const ByteLayout& layout = table->layout();
  const Table::HintGroup group = table->Encodings(0x41)[0];
  const auto cell = [&](uint8_t hint) {
    for (int v = 0; v < 4; ++v) {
      for (int c = 0; c < 16; ++c) {
        if (layout.encode_hint[v][c] == hint) return c;
      }
    }
    return -1;
  };
  // Another value at the first hint's cell.
  const int first = cell(group[0]);
  uint8_t other_value = layout.encode_hint[0][first];
  if (other_value == group[0]) other_value = layout.encode_hint[1][first];
  const std::vector<Table::HintGroup> strangers = {
      {group[0], group[0], group[2], group[3]},     // a hint twice
      {group[0], other_value, group[2], group[3]},  // two values in one cell
      {group[0], 0x80, group[2], group[3]},         // padding in place of a hint
      {group[1], group[1], group[1], group[1]},
  };
  for (const Table::HintGroup& stranger : strangers) {
    EXPECT_EQ(table->Decode(stranger[0], stranger[1], stranger[2], stranger[3]), std::nullopt);
    std::array<uint8_t, 8> out{};
    const std::array<uint8_t, 8> two = {group[0],    group[1],    group[2],    group[3],
                                        stranger[0], stranger[1], stranger[2], stranger[3]};
    EXPECT_FALSE(table->DecodeGroups(two, out.data()));
  }
  std::array<uint8_t, 1> out{};
  EXPECT_TRUE(table->DecodeGroups(group, out.data()));
  EXPECT_EQ(out[0], 0x41);
  // Among many groups, in every place of a batch of eight and after it.
  for (size_t at = 0; at < 17; ++at) {
    Bytes many;
    for (size_t i = 0; i < 17; ++i) {
      const Table::HintGroup& four = i == at ? strangers[i % strangers.size()] : group;
      many.insert(many.end(), four.begin(), four.end());
    }
    Bytes decoded(17);
    EXPECT_FALSE(table->DecodeGroups(many, decoded.data())) << at;
  }
}

// The fast reader finds a group by its bytes sorted, the plain one by the cells and values that
// they name: they must agree on every encoding and on every four bytes that differ from one in one
// hint byte, or in any byte for each byte's first encoding, in every lane of a batch, for every
// layout and for keys whose groups fit the fast reader's slots only by its later multipliers.
TEST(Tables, FastAndPlainReadersAgreeAroundEveryEncoding) {
  const std::array<std::string_view, 3> tables[] = {{"secret", "prefer_ascii", ""},
                                                    {"k", "prefer_entropy", ""},
                                                    {"k", "prefer_entropy", "xpxvvpvv"}};
  for (const auto& [key, type, pattern] : tables) {
    const TablePtr table = Must(Table::NewWithCustom(key, type, pattern));
    if (avx2::HasAvx2()) {
      ASSERT_NE(table->FastGroupSlots(), nullptr) << key << " " << type;
    }
    std::vector<uint8_t> hints, every(256);
    std::iota(every.begin(), every.end(), 0);
    std::copy_if(every.begin(), every.end(), std::back_inserter(hints),
                 [&](uint8_t byte) { return table->layout().IsHint(byte); });
    const Table::HintGroup known = table->Encodings(0)[0];
    std::array<uint8_t, 32> eight{};
    for (size_t at = 0; at < 32; ++at) eight[at] = known[at % 4];
    size_t lane = 0, refused = 0, differing = 0;
    Table::HintGroup first_differing{};
    for (int b = 0; b < 256; ++b) {
      const std::span<const Table::HintGroup> groups = table->Encodings(uint8_t(b));
      for (size_t g = 0; g < groups.size(); ++g) {
        for (size_t at = 0; at < 4; ++at) {
          for (const uint8_t byte : g == 0 ? every : hints) {
            Table::HintGroup near = groups[g];
            near[at] = byte;
            const std::optional<uint8_t> plain = table->Decode(near[0], near[1], near[2], near[3]);
            lane = (lane + 1) % 8;
            uint8_t* place = eight.data() + 4 * lane;
            std::memcpy(place, near.data(), 4);
            std::array<uint8_t, 8> out{};
            const bool fast = table->DecodeGroups(eight, out.data());
            std::memcpy(place, known.data(), 4);
            refused += !fast;
            if (fast != plain.has_value() || (fast && out[lane] != *plain)) {
              if (differing++ == 0) first_differing = near;
            }
          }
        }
      }
    }
    EXPECT_EQ(differing, 0) << key << " " << type << " " << HexEncode(first_differing);
    EXPECT_GT(refused, 0);
  }
}

TEST(Tables, LinkTheDirectionsOfMixedTypes) {
  const TablePtr up = Must(Table::NewWithCustom("k", "up_ascii_down_entropy", ""));
  const Table& down = up->Opposite();
  EXPECT_TRUE(up->IsASCII());
  EXPECT_FALSE(down.IsASCII());
  EXPECT_EQ(&down.Opposite(), up.get());
  EXPECT_EQ(down.Hint(), up->Hint());
}

TEST(Encoding, KeepsToItsBytesAndItsPaddingRate) {
  const TablePtr ascii = Must(Table::NewWithCustom("k", "prefer_ascii", ""));
  const TablePtr entropy = Must(Table::NewWithCustom("k", "prefer_entropy", ""));
  SudokuRand rand(7);
  Bytes payload(1000);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 31);
  Buffer out;
  EncodeSudokuPayload(out, *ascii, rand, 0, payload);
  EXPECT_EQ(out.size(), 4000);
  EncodeSudokuPayload(out, *ascii, rand, uint64_t{1} << 32, payload);
  EXPECT_EQ(out.size(), 9001);
  EncodeSudokuPayload(out, *ascii, rand, PickPaddingThreshold(rand, 30, 30), payload);
  EXPECT_GT(out.size(), 4000);
  for (const uint8_t byte : out) {
    EXPECT_TRUE((byte >= 0x40 && byte <= 0x7e) || byte == 0x0a || (byte >= 0x20 && byte <= 0x3f));
  }
  EncodeSudokuPayload(out, *entropy, rand, uint64_t{1} << 31, payload);
  for (const uint8_t byte : out) {
    EXPECT_EQ(entropy->layout().IsHint(byte), (byte & 0x90) == 0);
  }
  EncodeSudokuPayload(out, *ascii, rand, 0, {});
  EXPECT_TRUE(out.empty());
}

TEST(Encoding, PadsEachPlaceAtTheThresholdsOdds) {
  // Pools of 32, 16 and 44 bytes, each drawn from in its own way.
  for (const auto& [type, pattern] :
       {std::pair("prefer_ascii", ""), std::pair("prefer_entropy", ""),
        std::pair("prefer_entropy", "xpxvvpvv")}) {
    const TablePtr table = Must(Table::NewWithCustom("k", type, pattern));
    for (const int percent : {1, 10, 30, 70}) {
      SudokuRand rand(static_cast<uint64_t>(percent));
      const Bytes payload(20000, 0x5a);
      Buffer out;
      EncodeSudokuPayload(out, *table, rand, PickPaddingThreshold(rand, percent, percent), payload);
      const double places = double(payload.size()) * 5 + 1;
      const double expected = places * percent / 100;
      const double padded = double(out.size()) - double(payload.size()) * 4;
      // Five standard deviations.
      EXPECT_NEAR(padded, expected, 5 * std::sqrt(places * percent / 100 * (100 - percent) / 100))
          << type << " " << pattern << " " << percent;
      std::set<uint8_t> pads;
      for (const uint8_t byte : out) {
        if (!table->layout().IsHint(byte)) pads.insert(byte);
      }
      if (percent >= 10) {
        EXPECT_EQ(pads.size(), table->padding_pool().size());
      }
    }
  }
}

// The bytes of one seed, pinned, so that the wire stays the same whatever way they are made: every
// padding rate, pool size and piece length, and what the generator is left at.
TEST(Encoding, GivesTheSameBytesForTheSameSeed) {
  const std::pair<std::string_view, std::string_view> layouts[] = {
      {"prefer_ascii", ""}, {"prefer_entropy", ""}, {"prefer_entropy", "xpxvvpvv"}};
  std::vector<std::string> digests;
  for (const auto& [type, pattern] : layouts) {
    const TablePtr table = Must(Table::NewWithCustom("k", type, pattern));
    SudokuRand rand(0x1234);
    Bytes all;
    for (const uint64_t threshold : {uint64_t{0}, uint64_t{1} << 25, uint64_t{1} << 30,
                                     uint64_t{3} << 30, uint64_t{1} << 32}) {
      for (const size_t size : {1, 7, 8, 9, 33, 100, 1000, 4099}) {
        Bytes payload(size);
        for (uint8_t& byte : payload) byte = uint8_t(rand.Uint32());
        Buffer out(EncodedSizeBound(size, threshold));
        const uint8_t* end =
            EncodeSudokuPiece(out.data(), *table, rand, threshold, payload, size % 2 == 1);
        all.insert(all.end(), out.view().begin(), out.view().begin() + (end - out.data()));
      }
    }
    const uint64_t next = rand.Uint64();
    for (int shift = 0; shift < 64; shift += 8) all.push_back(uint8_t(next >> shift));
    digests.push_back(HexEncode(ByteView(crypto::Sha256(all)).first(16)));
  }
  EXPECT_THAT(digests, testing::ElementsAre("da14c08d8134c49fab97b9c4e14fe246",
                                            "0ee2081b0a43c331d81f299074521387",
                                            "ead9a24a19a609978af111a2316d373a"));
}

// The fast loop takes eight bytes at a time from outputs made ahead, and hands a byte to the plain
// loop where a place draws the threshold's top bits: around those edges, the batches' and the
// blocks', and across pieces, it must give the plain loop's bytes and leave the generator alike. A
// megabyte holds bytes whose places draw again twice and three times.
TEST(Encoding, FastAndPlainLoopsGiveTheSameBytes) {
  const std::pair<std::string_view, std::string_view> layouts[] = {
      {"prefer_ascii", ""}, {"prefer_entropy", ""}, {"prefer_entropy", "xpxvvpvv"}};
  const size_t sizes[] = {1,  7,   8,   9,   15,  16,  17,  63,    64,
                          65, 255, 256, 257, 511, 512, 513, 16384, 1 << 20};
  for (const auto& [type, pattern] : layouts) {
    const TablePtr table = Must(Table::NewWithCustom("k", type, pattern));
    // Thresholds whose top bits are 0, low, middling and all but the highest.
    for (const uint64_t threshold :
         {uint64_t{5}, uint64_t{1} << 26, (uint64_t{1} << 31) + 12345, (uint64_t{1} << 32) - 1}) {
      SudokuRand fast(threshold), plain(threshold), payloads(7);
      for (const size_t size : sizes) {
        Bytes payload(size);
        for (uint8_t& byte : payload) byte = uint8_t(payloads.Uint32());
        Buffer fast_out(EncodedSizeBound(size, threshold)), plain_out(fast_out.size());
        const bool last = size % 3 == 0;
        const uint8_t* fast_end = EncodeSudokuPiece(fast_out.data(), *table, fast, threshold,
                                                    payload, last, EncoderPath::kFastest);
        const uint8_t* plain_end = EncodeSudokuPiece(plain_out.data(), *table, plain, threshold,
                                                     payload, last, EncoderPath::kPlain);
        const auto written = [](const Buffer& out, const uint8_t* end) {
          const ByteView view = out.view().first(size_t(end - out.view().data()));
          return Bytes(view.begin(), view.end());
        };
        ASSERT_EQ(written(fast_out, fast_end), written(plain_out, plain_end))
            << type << " " << pattern << " " << threshold << " " << size;
        ASSERT_EQ(fast.HasCached(), plain.HasCached());
      }
      EXPECT_EQ(fast.Uint32(), plain.Uint32());
      EXPECT_EQ(fast.Uint64(), plain.Uint64());
    }
  }
}

// A configuration may name many servers of which few are used, and the encodings and the readers'
// and the fast encoder's tables are most of a table's size: none is built before its first use, a
// plain encoding builds only the encodings, and threads that use a new table at once build each
// once between them and all get the plain loops' bytes.
TEST(Tables, BuildTheLookupTablesOnceAtFirstUse) {
  const TablePtr table = Must(Table::NewWithCustom("k", "prefer_entropy", ""));
  EXPECT_EQ(table->LazyTablesSize(), 0);
  const uint64_t threshold = uint64_t{1} << 30;
  Bytes payload(4096);
  SudokuRand payloads(3);
  for (uint8_t& byte : payload) byte = uint8_t(payloads.Uint32());
  const auto encode = [&](uint64_t seed, uint64_t padding, EncoderPath path) {
    SudokuRand rand(seed);
    Buffer out(EncodedSizeBound(payload.size(), padding));
    const uint8_t* end = EncodeSudokuPiece(out.data(), *table, rand, padding, payload, true, path);
    return Bytes(static_cast<const uint8_t*>(out.data()), end);
  };
  const Bytes padded = encode(1, threshold, EncoderPath::kPlain);
  const Bytes hints = encode(2, 0, EncoderPath::kFastest);
  const size_t groups = table->AllEncodings().groups.size();
  EXPECT_EQ(table->LazyTablesSize(), groups * 4);
  const Table::HintGroup last = table->Encodings(0xff).back();

  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  std::vector<const void*> built(2 * kThreads);
  std::vector<int> right(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Bytes decoded(payload.size());
      right[t] = encode(1, threshold, EncoderPath::kFastest) == padded &&
                 table->DecodeGroups(hints, decoded.data()) && decoded == payload &&
                 table->Decode(last[3], last[1], last[0], last[2]) == 0xff;
      built[2 * t] = table->FastEncodings();
      built[2 * t + 1] = table->FastGroupSlots();
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(right, std::vector<int>(kThreads, 1));
  for (int t = 0; t < 2 * kThreads; ++t) EXPECT_EQ(built[t], built[t % 2]) << t;
  const size_t slots = groups * 4 + std::bit_ceil(2 * groups) * 8;
  if (avx2::HasAvx2()) {
    EXPECT_NE(built[0], nullptr);
    EXPECT_NE(built[1], nullptr);
    EXPECT_EQ(table->LazyTablesSize(), slots + 256 * 128 * 4 + (size_t{2} << 15) * 4);
  } else {
    EXPECT_EQ(table->LazyTablesSize(), slots);
  }
}

TEST(Padding, ThresholdClampsItsBounds) {
  SudokuRand rand(1);
  EXPECT_EQ(PickPaddingThreshold(rand, 20, 10), 20 * (uint64_t{1} << 31) / 50);
  EXPECT_EQ(PickPaddingThreshold(rand, 100, 100), uint64_t{1} << 32);
  for (int i = 0; i < 100; ++i) EXPECT_LE(PickPaddingThreshold(rand, -5, 200), uint64_t{1} << 32);
  EXPECT_EQ(SudokuRand(0).Uint64(), SudokuRand(0).Uint64());
  EXPECT_EQ(rand.Intn(1), 0);
}

}  // namespace
}  // namespace kestrune::sudoku
