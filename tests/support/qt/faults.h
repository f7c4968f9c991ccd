// The access violations that a test meets, even those that the system passes over: a Windows thread
// that faults in what runs as it ends still ends, and the fault is seen nowhere else. On Linux such
// a fault ends the test program, so none is ever counted.
#pragma once

#include <atomic>

namespace kestrune::test {

// Counts in every thread of the process from its construction to its destruction; one at a time.
class AccessViolations {
 public:
  AccessViolations();
  ~AccessViolations();
  AccessViolations(const AccessViolations&) = delete;
  AccessViolations& operator=(const AccessViolations&) = delete;

  int count() const { return m_count.load(); }

 private:
  static std::atomic<int> m_count;
  void* m_handler = nullptr;
};

}  // namespace kestrune::test
