/*
 * Checks that cleanups left by a thread run as it ends, in the order they were left, and not
 * before.
 */
#include "platform/thread_end.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace kestrune::platform {
namespace {

TEST(ThreadEnd, RunsWhatEachThreadLeftInOrder) {
  std::string ran;
  const auto note = [](void* text) { *static_cast<std::string*>(text) += "x"; };
  std::thread([&] {
    AtThreadEnd(note, &ran);
    AtThreadEnd([](void* text) { *static_cast<std::string*>(text) += "y"; }, &ran);
    EXPECT_EQ(ran, "");
  }).join();
  // Reading the string is no race: join returns after the thread has ended.
  EXPECT_EQ(ran, "xy");
  std::thread([&] { AtThreadEnd(note, &ran); }).join();
  EXPECT_EQ(ran, "xyx");
}

}  // namespace
}  // namespace kestrune::platform
