#include "tests/support/qt/ui_thread_watch.h"

#include <algorithm>

#include "platform/open_handles.h"
#include "platform/this_process.h"

namespace kestrune::test {

UiThreadWatch::UiThreadWatch() : last_(read()) {
  ticker_.callOnTimeout([this] {
    const Reading now = read();
    longest_ =
        std::max(longest_, (now.time - last_.time) - (now.processorWait - last_.processorWait));
    last_ = now;
  });
  ticker_.start(0);
}

// A wait for a processor between the reading of the wait and that of the clock would count in the
// one gap and be taken off the other; so both are read again until no wait came between them.
UiThreadWatch::Reading UiThreadWatch::read() {
  for (;;) {
    const std::chrono::nanoseconds before = platform::ProcessorWait();
    const auto time = std::chrono::steady_clock::now();
    if (platform::ProcessorWait() == before) return {time, before};
  }
}

bool UiThreadWatch::Meaningful() {
  return !platform::IsMemoryChecked() && platform::SystemName() != "windows";
}

}  // namespace kestrune::test
