#include "core/wire/crypto/blake3.h"

#include <bit>
#include <span>
#include <vector>

#include "core/wire/crypto/blake3_avx2.h"
#include "core/wire/crypto/blake3_constants.h"
#include "core/wire/crypto/blake3_rounds.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kestrune::crypto {
namespace blake3 {
namespace {

using Words16 = std::array<uint32_t, 16>;

[[gnu::always_inline]] inline void Mix(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d,
                                       uint32_t x, uint32_t y) {
  a += b + x;
  d = std::rotr(d ^ a, 16);
  c += d;
  b = std::rotr(b ^ c, 12);
  a += b + y;
  d = std::rotr(d ^ a, 8);
  c += d;
  b = std::rotr(b ^ c, 7);
}

// The input of one compression. A node of the tree is kept in this form until it is known whether
// it is the root, which is compressed with another flag and as often as the output needs.
struct Node {
  Words8 key;
  Words16 block;
  uint64_t counter;
  uint32_t length;
  uint32_t flags;

  Words16 Compress() const {
    Words16 s;
    std::copy(key.begin(), key.end(), s.begin());
    std::copy_n(kIv.begin(), 4, s.begin() + 8);
    s[12] = uint32_t(counter);
    s[13] = uint32_t(counter >> 32);
    s[14] = length;
    s[15] = flags;
    // Every index is a constant once the rounds are unrolled, so the state stays in registers.
#pragma GCC unroll 7
    for (const std::array<uint8_t, 16>& m : kSchedule) {
      Mix(s[0], s[4], s[8], s[12], block[m[0]], block[m[1]]);
      Mix(s[1], s[5], s[9], s[13], block[m[2]], block[m[3]]);
      Mix(s[2], s[6], s[10], s[14], block[m[4]], block[m[5]]);
      Mix(s[3], s[7], s[11], s[15], block[m[6]], block[m[7]]);
      Mix(s[0], s[5], s[10], s[15], block[m[8]], block[m[9]]);
      Mix(s[1], s[6], s[11], s[12], block[m[10]], block[m[11]]);
      Mix(s[2], s[7], s[8], s[13], block[m[12]], block[m[13]]);
      Mix(s[3], s[4], s[9], s[14], block[m[14]], block[m[15]]);
    }
    for (size_t i = 0; i < 8; ++i) {
      s[i] ^= s[i + 8];
      s[i + 8] ^= key[i];
    }
    return s;
  }

  Words8 ChainingValue() const {
    Words8 value;
    std::copy_n(Compress().begin(), value.size(), value.begin());
    return value;
  }
};

Words16 LoadBlock(ByteView bytes) {
  std::array<uint8_t, kBlockSize> padded{};
  CopyBytes(padded, bytes);
  Words16 words;
  for (size_t i = 0; i < 16; ++i) {
    words[i] = LoadLittleEndian<uint32_t>(ByteView(padded).subspan(4 * i));
  }
  return words;
}

Node HashChunk(ByteView data, Words8 key, uint64_t index, uint32_t flags) {
  for (uint32_t start = kChunkStart;; start = 0) {
    const size_t length = std::min(data.size(), kBlockSize);
    Node node{key, LoadBlock(data), index, uint32_t(length), flags | start};
    data = data.subspan(length);
    if (data.empty()) {
      node.flags |= kChunkEnd;
      return node;
    }
    key = node.ChainingValue();
  }
}

#if defined(__SSE2__)

// Four whole chunks at once, one in each lane of the vectors.
template <int kBits>
__m128i RotateRight(__m128i x) {
  if constexpr (kBits == 16) {
    return _mm_shufflehi_epi16(_mm_shufflelo_epi16(x, 0xb1), 0xb1);
  } else {
    return _mm_or_si128(_mm_srli_epi32(x, kBits), _mm_slli_epi32(x, 32 - kBits));
  }
}

struct Lanes4 {
  static __m128i Add(__m128i a, __m128i b) { return _mm_add_epi32(a, b); }
  static __m128i Splat(uint32_t word) { return _mm_set1_epi32(int(word)); }
  static __m128i Xor(__m128i a, __m128i b) { return _mm_xor_si128(a, b); }
  template <int kBits>
  static __m128i Rotate(__m128i x) {
    return RotateRight<kBits>(x);
  }
};

// Rows of four words become columns.
[[gnu::always_inline]] inline void Transpose(__m128i& w, __m128i& x, __m128i& y, __m128i& z) {
  const __m128i wx_low = _mm_unpacklo_epi32(w, x), wx_high = _mm_unpackhi_epi32(w, x);
  const __m128i yz_low = _mm_unpacklo_epi32(y, z), yz_high = _mm_unpackhi_epi32(y, z);
  w = _mm_unpacklo_epi64(wx_low, yz_low);
  x = _mm_unpackhi_epi64(wx_low, yz_low);
  y = _mm_unpacklo_epi64(wx_high, yz_high);
  z = _mm_unpackhi_epi64(wx_high, yz_high);
}

void HashFourChunks(const std::array<const uint8_t*, 4>& lanes, const Words8& key,
                    uint64_t first_chunk, uint32_t flags, Words8* out) {
  __m128i cv[8];
  for (size_t i = 0; i < 8; ++i) cv[i] = _mm_set1_epi32(int(key[i]));
  const __m128i counter_low =
      _mm_setr_epi32(int(uint32_t(first_chunk)), int(uint32_t(first_chunk + 1)),
                     int(uint32_t(first_chunk + 2)), int(uint32_t(first_chunk + 3)));
  const __m128i counter_high = _mm_setr_epi32(
      int(uint32_t(first_chunk >> 32)), int(uint32_t((first_chunk + 1) >> 32)),
      int(uint32_t((first_chunk + 2) >> 32)), int(uint32_t((first_chunk + 3) >> 32)));
  for (size_t block = 0; block < kChunkSize / kBlockSize; ++block) {
    __m128i m[16];
    for (size_t group = 0; group < 4; ++group) {
      for (size_t lane = 0; lane < 4; ++lane) {
        m[4 * group + lane] = _mm_loadu_si128(
            reinterpret_cast<const __m128i*>(lanes[lane] + block * kBlockSize + group * 16));
      }
      Transpose(m[4 * group], m[4 * group + 1], m[4 * group + 2], m[4 * group + 3]);
    }
    CompressBlockLanes<Lanes4>(cv, m, counter_low, counter_high, flags, block);
  }
  Transpose(cv[0], cv[1], cv[2], cv[3]);
  Transpose(cv[4], cv[5], cv[6], cv[7]);
  for (size_t lane = 0; lane < 4; ++lane) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out[lane].data()), cv[lane]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out[lane].data() + 4), cv[4 + lane]);
  }
}

// Four parents at once, the one of each lane over `children[2 * i]` and `children[2 * i + 1]`.
void HashFourParents(const Words8* children, const Words8& key, uint32_t flags, Words8* out) {
  __m128i cv[8];
  for (size_t i = 0; i < 8; ++i) cv[i] = _mm_set1_epi32(int(key[i]));
  // A parent's block is its left child's value and then its right child's.
  __m128i m[16];
  for (size_t group = 0; group < 4; ++group) {
    for (size_t lane = 0; lane < 4; ++lane) {
      m[4 * group + lane] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(
          children[2 * lane + group / 2].data() + 4 * (group % 2)));
    }
    Transpose(m[4 * group], m[4 * group + 1], m[4 * group + 2], m[4 * group + 3]);
  }
  const __m128i zero = _mm_setzero_si128();
  CompressLanes<Lanes4>(cv, m, zero, zero, flags | kParent);
  Transpose(cv[0], cv[1], cv[2], cv[3]);
  Transpose(cv[4], cv[5], cv[6], cv[7]);
  for (size_t lane = 0; lane < 4; ++lane) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out[lane].data()), cv[lane]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out[lane].data() + 4), cv[4 + lane]);
  }
}

#endif

// The input as the parts that make it up, read as if they were joined.
class Parts {
 public:
  explicit Parts(std::span<const ByteView> parts) : parts_(parts) {
    for (const ByteView part : parts) size_ += part.size();
  }

  size_t size() const { return size_; }

  // `room.size()` bytes from `offset`: in place where one part holds them all, else joined in
  // `room`. Reading from front to back, as hashing does, finds each part once.
  ByteView Range(size_t offset, MutableBytes room) {
    if (room.empty()) return {};
    if (offset < start_) part_ = 0, start_ = 0;
    while (offset - start_ >= parts_[part_].size()) start_ += parts_[part_++].size();
    const ByteView first = parts_[part_].subspan(offset - start_);
    if (first.size() >= room.size()) return first.first(room.size());
    size_t filled = CopyBytes(room, first);
    for (size_t next = part_ + 1; filled < room.size(); ++next) {
      filled += CopyBytes(room.subspan(filled), parts_[next]);
    }
    return room;
  }

 private:
  const std::span<const ByteView> parts_;
  size_t size_ = 0;
  size_t part_ = 0;   // the part that holds the last range's first byte
  size_t start_ = 0;  // where that part begins
};

// The chaining values of the whole chunks of `data`, which holds `out.size()` of them from its
// start.
void ChunkValues(Parts& data, const Words8& key, uint32_t flags, std::span<Words8> out) {
  std::array<std::array<uint8_t, kChunkSize>, 8> room;
  size_t done = 0;
#if defined(__x86_64__) || defined(__i386__)
  if (avx2::HasAvx2()) {
    for (; done + 8 <= out.size(); done += 8) {
      std::array<const uint8_t*, 8> lanes;
      for (size_t lane = 0; lane < 8; ++lane) {
        lanes[lane] = data.Range((done + lane) * kChunkSize, room[lane]).data();
      }
      avx2::HashEightChunks(lanes, key, done, flags, &out[done]);
    }
  }
#endif
#if defined(__SSE2__)
  for (; done + 4 <= out.size(); done += 4) {
    std::array<const uint8_t*, 4> lanes;
    for (size_t lane = 0; lane < 4; ++lane) {
      lanes[lane] = data.Range((done + lane) * kChunkSize, room[lane]).data();
    }
    HashFourChunks(lanes, key, done, flags, &out[done]);
  }
#endif
  for (; done < out.size(); ++done) {
    out[done] = HashChunk(data.Range(done * kChunkSize, room[0]), key, done, flags).ChainingValue();
  }
}

Node Parent(const Words8& key, const Words8& left, const Words8& right, uint32_t flags) {
  Node parent{key, {}, 0, kBlockSize, flags | kParent};
  std::copy(right.begin(), right.end(), std::copy(left.begin(), left.end(), parent.block.begin()));
  return parent;
}

// The value of the whole subtree over `values`, a power of two of them, taken level by level: the
// parents of a level eight or four at once where the processor can, as the chunks are.
Words8 PerfectSubtreeValue(std::span<const Words8> values, const Words8& key, uint32_t flags) {
  if (values.size() == 1) return values.front();
  std::vector<Words8> level(values.begin(), values.end());
  for (size_t parents = level.size() / 2; parents > 0; parents /= 2) {
    // Each parent goes where the first of its children was, once both are read.
    size_t done = 0;
#if defined(__x86_64__) || defined(__i386__)
    if (avx2::HasAvx2()) {
      for (; done + 8 <= parents; done += 8) {
        avx2::HashEightParents(&level[2 * done], key, flags, &level[done]);
      }
    }
#endif
#if defined(__SSE2__)
    for (; done + 4 <= parents; done += 4)
      HashFourParents(&level[2 * done], key, flags, &level[done]);
#endif
    for (; done < parents; ++done) {
      level[done] = Parent(key, level[2 * done], level[2 * done + 1], flags).ChainingValue();
    }
  }
  return level.front();
}

// The subtrees over `count` chunks from `first`: the whole chunks by their values, and a last one
// that is partial, or the only one, by its bytes. The left subtree holds the largest
// power of two of chunks that leaves something for the right.
struct Tree {
  std::span<const Words8> values;
  ByteView last;
  const Words8& key;
  uint32_t flags;

  Node Subtree(size_t first, size_t count) const {
    if (count == 1) return HashChunk(last, key, first, flags);
    const size_t left = std::bit_floor(count - 1);
    return Parent(key, Value(first, left), Value(first + left, count - left), flags);
  }

  Words8 Value(size_t first, size_t count) const {
    if (first + count <= values.size() && std::has_single_bit(count)) {
      return PerfectSubtreeValue(values.subspan(first, count), key, flags);
    }
    return Subtree(first, count).ChainingValue();
  }
};

Node HashRoot(Parts data, const Words8& key, uint32_t flags) {
  // Unless a single chunk is the root, the whole chunks are hashed first, four at a time where
  // the processor can, and a partial one after them on its own.
  const size_t whole = data.size() > kChunkSize ? data.size() / kChunkSize : 0;
  std::vector<Words8> values(whole);
  ChunkValues(data, key, flags, values);
  std::array<uint8_t, kChunkSize> room;
  const ByteView last =
      data.Range(whole * kChunkSize, MutableBytes(room).first(data.size() - whole * kChunkSize));
  Node root = Tree{values, last, key, flags}.Subtree(0, whole + (whole == 0 || !last.empty()));
  root.flags |= kRoot;
  return root;
}

Node HashRoot(ByteView data, const Words8& key, uint32_t flags) {
  return HashRoot(Parts({&data, 1}), key, flags);
}

void Squeeze(Node root, MutableBytes out) {
  for (; !out.empty(); ++root.counter) {
    const Words16 words = root.Compress();
    std::array<uint8_t, kBlockSize> block;
    for (size_t i = 0; i < 16; ++i) {
      StoreLittleEndian<uint32_t>(MutableBytes(block).subspan(4 * i), words[i]);
    }
    out = out.subspan(CopyBytes(out, block));
  }
}

}  // namespace
}  // namespace blake3

void Blake3(ByteView data, MutableBytes out) {
  blake3::Squeeze(blake3::HashRoot(data, blake3::kIv, 0), out);
}

void Blake3Keyed(ByteView key, ByteView data, MutableBytes out) {
  Blake3Keyed(key, std::span<const ByteView>(&data, 1), out);
}

void Blake3Keyed(ByteView key, std::span<const ByteView> parts, MutableBytes out) {
  blake3::Words8 words;
  for (size_t i = 0; i < words.size(); ++i)
    words[i] = LoadLittleEndian<uint32_t>(key.subspan(4 * i));
  blake3::Squeeze(blake3::HashRoot(blake3::Parts(parts), words, blake3::kKeyedHash), out);
}

void Blake3DeriveKey(std::string_view context, ByteView material, MutableBytes out) {
  const blake3::Words8 key =
      blake3::HashRoot(AsBytes(context), blake3::kIv, blake3::kDeriveKeyContext).ChainingValue();
  blake3::Squeeze(blake3::HashRoot(material, key, blake3::kDeriveKeyMaterial), out);
}

}  // namespace kestrune::crypto
