// Measures how long the UI thread is held: the longest time between two turns of a timer of no
// interval, from the watch's construction to its destruction. For the UI thread.
#pragma once

#include <QElapsedTimer>
#include <QTimer>
#include <chrono>

namespace kestrune::test {

class UiThreadWatch {
 public:
  UiThreadWatch();

  std::chrono::milliseconds longest() const { return std::chrono::milliseconds(longest_); }

  // Whether the time means anything: not under a checker of memory, whose quarantine lets go of
  // the chunks that any thread freed on the thread that frees next, nor on Windows, whose tests run
  // under Wine, where starting a program alone holds the thread for some fifty milliseconds.
  static bool Meaningful();

 private:
  QElapsedTimer sinceLast_;
  qint64 longest_ = 0;
  QTimer ticker_;
};

}  // namespace kestrune::test
