// Expressions come from downloaded profiles, and a short one can ask for any amount of memory or
// time. So one run has a budget: every value that it makes is paid for, and whatever can make much
// from little asks first.
#pragma once

#include "base/result.h"
#include "base/value.h"

namespace kestrune::provider::expr {

struct Extent {
  size_t bytes = 0;
  int depth = 0;
};
Extent Measure(const Value& value);

class Budget {
 public:
  static constexpr size_t kBytes = 64 << 20;

  // Whether there is enough left for `count` things of `size` bytes.
  Status Afford(uint64_t count, size_t size) const;
  Status Spend(uint64_t count, size_t size);
  // Also refuses one that is nested too deeply to be copied on a task's stack.
  Status Spend(const Value& value);

 private:
  size_t left_ = kBytes;
};

}  // namespace kestrune::provider::expr
