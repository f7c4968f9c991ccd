/*
 * Checks the BLAKE3 functions in their plain, key-deriving and keyed modes, against fixed answers
 * and against each other. Pattern makes the input for each of the tests, so a size alone fixes a
 * case. The first three tests compare with known hex strings; the last takes the hash of one
 * contiguous buffer as the truth and requires the overload that takes a list of parts to give the
 * same.
 */
#include "core/wire/crypto/blake3.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "base/encoding.h"

namespace kestrune::crypto {
namespace {

// The period is 251, a prime, so that no two neighbouring blocks or chunks hold the same bytes:
// byte 1024 is 1024 - 4 * 251 = 20, not 0. Code that swapped or repeated a chunk would therefore
// change the digest.
Bytes Pattern(size_t size) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = i % 251;
  return bytes;
}

// The answers are b3sum's.
TEST(Blake3, HashesAcrossBlockChunkAndTreeBoundaries) {
  // The sizes stand on either side of each limit: 64 bytes fill a block and 65 start a second,
  // 1024 fill a chunk and 1025 need a parent node. 3073 is three chunks and one byte; 263169 is
  // 257 chunks and one byte, so that more follows the subtree of 256.
  const std::pair<size_t, std::string_view> cases[] = {
      {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
      {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213"},
      {64, "4eed7141ea4a5cd4b788606bd23f46e212af9cacebacdc7d1f4c6dc7f2511b98"},
      {65, "de1e5fa0be70df6d2be8fffd0e99ceaa8eb6e8c93a63f2d8d1c30ecb6b263dee"},
      {1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11"},
      {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7"},
      {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444"},
      {2048, "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a"},
      {3073, "7124b49501012f81cc7f11ca069ec9226cecb8a2c850cfe644e327d22d3e1cd3"},
      {31744, "62b6960e1a44bcc1eb1a611a8d6235b6b4b78f32e7abc4fb4c6cdcce94895c47"},
      // A whole subtree of 256 chunks, whose parents are taken level by level.
      {263169, "5f939be9e0ff14200d35a1f37ac138d517c81ce2ddfd3b8b7a42c90be46e0105"},
  };
  for (const auto& [size, expected] : cases) {
    std::array<uint8_t, 32> digest;
    Blake3(Pattern(size), digest);
    EXPECT_EQ(HexEncode(digest), expected) << size;
  }
}

TEST(Blake3, DerivesAKeyLongerThanABlock) {
  // One output block gives 64 bytes, so 80 take 16 more from a second one.
  std::array<uint8_t, 80> key;
  Blake3DeriveKey("example context", Pattern(1025), key);
  EXPECT_EQ(HexEncode(key),
            "d78492e201034d55c5a1953e94cb5c7a40bab8e1d16feea89e3288df49e5eeb01a2b1b12b01fd074"
            "9e030343db91697a61d837e1ffeb07bd50f414c7a855d946b62cadb019e6bddf698aaee864922d17");
}

TEST(Blake3, HashesUnderAKey) {
  std::array<uint8_t, 32> digest;
  // The phrase is exactly 32 bytes, the size of a BLAKE3 key. The input runs one byte into a
  // second chunk, so the key has to reach both chunks and their parent.
  Blake3Keyed(AsBytes("whats the Elvish word for friend"), Pattern(1025), digest);
  EXPECT_EQ(HexEncode(digest), "357dc55de0c7e382c900fd6e320acc04146be01db6a8ce7210b7189bd664ea69");
}

// The record layer hashes a header and a body that lie apart: wherever the cuts fall, across a
// chunk or inside a group of four, the hash is the joined bytes'.
TEST(Blake3, HashesPartsAsTheirJoinedBytes) {
  const Bytes key = Pattern(32);
  // Offsets at which the message is cut, in ascending order. A cut at 0 or a repeated one, as 3000
  // is, makes an empty part.
  const std::vector<size_t> cuts[] = {
      {}, {0}, {65}, {65, 1024}, {1023, 1025, 4096, 4097}, {3000, 3000, 31743}, {31744},
  };
  for (const size_t size : {0, 1, 1024, 1025, 4096, 5000, 16437, 31744}) {
    const Bytes data = Pattern(size);
    std::array<uint8_t, 32> joined;
    Blake3Keyed(key, data, joined);
    for (const std::vector<size_t>& at : cuts) {
      std::vector<ByteView> parts;
      size_t from = 0;
      for (const size_t cut : at) {
        // Cuts past the end collapse onto it, so one list serves all sizes. At size 1024 the cuts
        // 1023, 1025, 4096, 4097 give parts of 1023, 1, 0 and 0 bytes, and the remainder below
        // adds another empty one.
        const size_t to = std::clamp(cut, from, size);
        parts.push_back(ByteView(data).subspan(from, to - from));
        from = to;
      }
      parts.push_back(ByteView(data).subspan(from));
      std::array<uint8_t, 32> digest;
      Blake3Keyed(key, parts, digest);
      EXPECT_EQ(HexEncode(digest), HexEncode(joined)) << size << " in " << parts.size();
    }
  }
  // Bytes one by one.
  const Bytes data = Pattern(4100);
  // Four whole chunks and four bytes, where no part holds even one block.
  std::vector<ByteView> bytes;
  for (size_t i = 0; i < data.size(); ++i) bytes.push_back(ByteView(data).subspan(i, 1));
  std::array<uint8_t, 32> joined, digest;
  Blake3Keyed(key, data, joined);
  Blake3Keyed(key, bytes, digest);
  EXPECT_EQ(HexEncode(digest), HexEncode(joined));
}

}  // namespace
}  // namespace kestrune::crypto
