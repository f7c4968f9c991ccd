#include "core/wire/quic/sent_packets.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace kestrune::quic {
namespace {

std::vector<uint64_t> Numbers(SentPackets& sent) {
  std::vector<uint64_t> numbers;
  for (auto& [number, packet] : sent) {
    EXPECT_EQ(packet.size, number);
    numbers.push_back(number);
  }
  return numbers;
}

// Against a tree of the same packets: packets acknowledged in runs from anywhere and lost from
// the front, with gaps in the numbers, while the ring wraps and grows around the gaps it holds.
TEST(SentPackets, KeepsWhatATreeWouldThroughGapsWrapsAndGrowth) {
  std::mt19937 random(7);
  SentPackets sent;
  std::map<uint64_t, SentPacket> model;
  uint64_t next = 0;
  for (int round = 0; round < 3000; ++round) {
    const unsigned choice = random() % 10;
    if (choice < 5) {
      next += 1 + random() % 3;
      SentPacket packet;
      packet.size = static_cast<uint32_t>(next);
      packet.frames.resize(random() % 5);  // some beyond the frames kept in place
      sent.emplace(next, SentPacket(packet));
      model.emplace(next, packet);
    } else if (choice < 9) {
      const uint64_t from = next - std::min<uint64_t>(next, random() % 200);
      const uint64_t to = from + random() % 8;
      auto it = sent.lower_bound(from);
      auto expected = model.lower_bound(from);
      while (it != sent.end() && it->first <= to) {
        ASSERT_NE(expected, model.end());
        ASSERT_EQ(it->first, expected->first);
        it = sent.erase(it);
        expected = model.erase(expected);
      }
      ASSERT_TRUE(expected == model.end() || expected->first > to);
    } else if (!model.empty()) {
      sent.erase(sent.begin());
      model.erase(model.begin());
    }
    ASSERT_EQ(sent.size(), model.size());
  }
  std::vector<uint64_t> expected;
  for (const auto& [number, packet] : model) expected.push_back(number);
  EXPECT_EQ(Numbers(sent), expected);
  for (const uint64_t number : {uint64_t{0}, next / 2, next, next + 1}) {
    const auto it = sent.lower_bound(number);
    const auto in_model = model.lower_bound(number);
    EXPECT_EQ(it == sent.end(), in_model == model.end()) << number;
    if (in_model != model.end()) {
      EXPECT_EQ(it->first, in_model->first) << number;
    }
  }
  sent.clear();
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(sent.begin() == sent.end());
  sent.emplace(next + 5, {.size = static_cast<uint32_t>(next + 5)});
  EXPECT_EQ(Numbers(sent), std::vector<uint64_t>{next + 5});
}

}  // namespace
}  // namespace kestrune::quic
