// Measures how long the UI thread is held: the longest time between two turns of a timer of no
// interval, from the watch's construction to its destruction, less what of it the thread stood
// ready to run while the processors ran other threads. What it did or waited for in that time
// counts; what a loaded machine kept it from doing does not. For the UI thread.
#pragma once

#include <QTimer>
#include <chrono>

namespace kestrune::test {

class UiThreadWatch {
 public:
  UiThreadWatch();

  std::chrono::milliseconds longest() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(longest_);
  }

  // Whether the time means anything: not under a checker of memory, whose quarantine lets go of
  // the chunks that any thread freed on the thread that frees next, nor on Windows, whose tests run
  // under Wine, where starting a program alone holds the thread for some fifty milliseconds.
  static bool Meaningful();

 private:
  // The clock and the thread's wait for a processor, read together.
  struct Reading {
    std::chrono::steady_clock::time_point time;
    std::chrono::nanoseconds processorWait;
  };
  static Reading read();

  Reading last_;
  std::chrono::nanoseconds longest_{};
  QTimer ticker_;
};

}  // namespace kestrune::test
