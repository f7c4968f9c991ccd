// Fails the test when its scope leaves a task or a descriptor behind. Declare it first.
#pragma once

#include <cstddef>

namespace kestrune::test {

// The open descriptors (on Windows, handles) of a process, or with 0 of this one, less the
// port claims that last for the whole test program.
size_t DescriptorCount(int pid = 0);

class LeakCheck {
 public:
  LeakCheck();
  ~LeakCheck();

 private:
  size_t tasks_;
  size_t descriptors_;
};

}  // namespace kestrune::test
