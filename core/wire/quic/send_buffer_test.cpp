#include "core/wire/quic/send_buffer.h"

#include <gtest/gtest.h>

#include <random>

namespace kestrune::quic {
namespace {

// What `buffer` holds from `at` on, slice by slice: each ends at its chunk's end or the buffer's,
// so that all but the first and the last are whole chunks.
Bytes ReadFrom(const SendBuffer& buffer, size_t at) {
  std::vector<size_t> sizes;
  Bytes read;
  while (at < buffer.size()) {
    const ByteView slice = buffer.Slice(at, 100'000);
    if (slice.empty()) return {};
    sizes.push_back(slice.size());
    read.insert(read.end(), slice.begin(), slice.end());
    at += slice.size();
  }
  for (size_t i = 1; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i], SendBuffer::kChunk) << i;
  return read;
}

// Against a plain copy of the stream: writes of any size, taken as far as the last chunk has room,
// and acknowledgements in steps of any size, past the chunks' ends and back to empty.
TEST(SendBuffer, GivesBackWhatWasWrittenFromAnyPlaceAcrossItsChunks) {
  const size_t in_use = Buffer::CountInUse();
  std::mt19937 random(3);
  SendBuffer buffer;
  Bytes model;
  uint8_t next = 0;
  for (int round = 0; round < 300; ++round) {
    if (random() % 3 != 0) {
      const size_t wanted = 1 + random() % 90'000;
      const MutableBytes room = buffer.Extend(wanted);
      ASSERT_FALSE(room.empty());
      ASSERT_LE(room.size(), wanted);
      for (uint8_t& byte : room) model.push_back(byte = next++);
    } else if (!model.empty()) {
      const size_t acknowledged = std::min<size_t>(model.size(), random() % 200'000);
      buffer.Advance(acknowledged);
      model.erase(model.begin(), model.begin() + ptrdiff_t(acknowledged));
    }
    ASSERT_EQ(buffer.size(), model.size());
    if (model.empty()) continue;
    const size_t at = random() % model.size();
    ASSERT_EQ(ReadFrom(buffer, at), Bytes(model.begin() + ptrdiff_t(at), model.end())) << round;
    EXPECT_EQ(buffer.Slice(at, 1).size(), 1u);
  }
  buffer.Advance(buffer.size());
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(Buffer::CountInUse(), in_use) << "an emptied buffer holds no storage";
}

}  // namespace
}  // namespace kestrune::quic
