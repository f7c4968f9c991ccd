#include "platform/desktop/hot_keys.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>

#include "platform/desktop/windows/message_window.h"

namespace kestrune::platform {
namespace {

void Press(std::initializer_list<WORD> keys) {
  std::vector<INPUT> inputs;
  for (const WORD key : keys) inputs.push_back({.type = INPUT_KEYBOARD, .ki = {.wVk = key}});
  for (auto key = std::rbegin(keys); key != std::rend(keys); ++key) {
    inputs.push_back({.type = INPUT_KEYBOARD, .ki = {.wVk = *key, .dwFlags = KEYEVENTF_KEYUP}});
  }
  SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
}

bool Eventually(const std::function<bool()>& condition, int milliseconds = 10'000) {
  for (const QDeadlineTimer deadline(milliseconds); !deadline.hasExpired();) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    if (condition()) return true;
  }
  return false;
}

TEST(HotKeys, ReachTheAppAndAreReleasedWithIt) {
  int pressed = 0;
  HotKeys keys;
  const HotKey control_alt_k{.usage = 0x0E, .alt = true, .control = true};
  ASSERT_TRUE(keys.Register(control_alt_k, [&] { ++pressed; }));
  Press({VK_CONTROL, VK_MENU, 'K'});
  EXPECT_TRUE(Eventually([&] { return pressed == 1; }));

  HotKeys other;
  EXPECT_FALSE(other.Register(control_alt_k, [] {})) << "held by the first";
  keys.UnregisterAll();
  EXPECT_TRUE(other.Register(control_alt_k, [] {}));
  Press({VK_CONTROL, VK_MENU, 'K'});
  EXPECT_FALSE(Eventually([&] { return pressed > 1; }, 500));
}

}  // namespace
}  // namespace kestrune::platform
