#include "core/wire/crypto/blake3.h"

#include <bit>

namespace kestrune::crypto {
namespace {

using Words8 = std::array<uint32_t, 8>;
using Words16 = std::array<uint32_t, 16>;

constexpr size_t kBlockSize = 64;
constexpr size_t kChunkSize = 1024;

constexpr uint32_t kChunkStart = 1;
constexpr uint32_t kChunkEnd = 2;
constexpr uint32_t kParent = 4;
constexpr uint32_t kRoot = 8;
constexpr uint32_t kKeyedHash = 16;
constexpr uint32_t kDeriveKeyContext = 32;
constexpr uint32_t kDeriveKeyMaterial = 64;

constexpr Words8 kIv = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
constexpr std::array<uint8_t, 16> kPermutation = {2, 6,  3,  10, 7, 0,  4,  13,
                                                  1, 11, 12, 5,  9, 14, 15, 8};

void Mix(Words16& s, int a, int b, int c, int d, uint32_t x, uint32_t y) {
  s[a] += s[b] + x;
  s[d] = std::rotr(s[d] ^ s[a], 16);
  s[c] += s[d];
  s[b] = std::rotr(s[b] ^ s[c], 12);
  s[a] += s[b] + y;
  s[d] = std::rotr(s[d] ^ s[a], 8);
  s[c] += s[d];
  s[b] = std::rotr(s[b] ^ s[c], 7);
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
    Words16 m = block;
    for (int round = 0; round < 7; ++round) {
      for (int i = 0; i < 4; ++i) Mix(s, i, 4 + i, 8 + i, 12 + i, m[2 * i], m[2 * i + 1]);
      for (int i = 0; i < 4; ++i) {
        Mix(s, i, 4 + (i + 1) % 4, 8 + (i + 2) % 4, 12 + (i + 3) % 4, m[8 + 2 * i], m[9 + 2 * i]);
      }
      const Words16 previous = m;
      for (size_t i = 0; i < 16; ++i) m[i] = previous[kPermutation[i]];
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

// The left subtree holds the largest power of two of chunks that leaves something for the right.
Node HashTree(ByteView data, const Words8& key, uint64_t first_chunk, uint32_t flags) {
  if (data.size() <= kChunkSize) return HashChunk(data, key, first_chunk, flags);
  const size_t left_chunks = std::bit_floor((data.size() - 1) / kChunkSize);
  const size_t split = left_chunks * kChunkSize;
  const Words8 left = HashTree(data.first(split), key, first_chunk, flags).ChainingValue();
  const Words8 right =
      HashTree(data.subspan(split), key, first_chunk + left_chunks, flags).ChainingValue();
  Node parent{key, {}, 0, kBlockSize, flags | kParent};
  std::copy(right.begin(), right.end(), std::copy(left.begin(), left.end(), parent.block.begin()));
  return parent;
}

Node HashRoot(ByteView data, const Words8& key, uint32_t flags) {
  Node root = HashTree(data, key, 0, flags);
  root.flags |= kRoot;
  return root;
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

void Blake3(ByteView data, MutableBytes out) { Squeeze(HashRoot(data, kIv, 0), out); }

void Blake3Keyed(ByteView key, ByteView data, MutableBytes out) {
  Words8 words;
  for (size_t i = 0; i < words.size(); ++i)
    words[i] = LoadLittleEndian<uint32_t>(key.subspan(4 * i));
  Squeeze(HashRoot(data, words, kKeyedHash), out);
}

void Blake3DeriveKey(std::string_view context, ByteView material, MutableBytes out) {
  const Words8 key = HashRoot(AsBytes(context), kIv, kDeriveKeyContext).ChainingValue();
  Squeeze(HashRoot(material, key, kDeriveKeyMaterial), out);
}

}  // namespace kestrune::crypto
