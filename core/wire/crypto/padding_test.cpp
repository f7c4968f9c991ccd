#include "core/wire/crypto/padding.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace kestrune::crypto {
namespace {

// Draws of every size, across many of the stream's blocks: no stretch of them may come again, as
// it would if a block were handed out twice or a key failed to move on.
Bytes DrawAcrossBlocks() {
  Bytes drawn;
  for (size_t size = 0; drawn.size() < 64 << 10; size = (size + 37) % 600) {
    Bytes padding(size);
    FillPadding(padding);
    drawn.insert(drawn.end(), padding.begin(), padding.end());
  }
  return drawn;
}

TEST(Padding, NeverRepeatsWithinAThreadOrAcrossThreads) {
  Bytes drawn = DrawAcrossBlocks();
  std::thread([&] {
    const Bytes other = DrawAcrossBlocks();
    drawn.insert(drawn.end(), other.begin(), other.end());
  }).join();
  std::set<uint64_t> words;
  size_t repeated = 0;
  for (size_t at = 0; at + 8 <= drawn.size(); at += 8) {
    repeated += !words.insert(LoadLittleEndian<uint64_t>(ByteView(drawn).subspan(at))).second;
  }
  EXPECT_EQ(repeated, 0u);
}

}  // namespace
}  // namespace kestrune::crypto
