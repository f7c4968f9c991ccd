#include "tests/support/qt/ui_thread_watch.h"

#include <algorithm>

#include "platform/this_process.h"

namespace kestrune::test {

UiThreadWatch::UiThreadWatch() {
  ticker_.callOnTimeout([this] { longest_ = std::max(longest_, sinceLast_.restart()); });
  sinceLast_.start();
  ticker_.start(0);
}

bool UiThreadWatch::Meaningful() {
  return !platform::IsMemoryChecked() && platform::SystemName() != "windows";
}

}  // namespace kestrune::test
