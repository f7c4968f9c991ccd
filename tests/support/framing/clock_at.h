// Sets the engine's clock for a scope, so that recorded messages with time stamps pass.
#pragma once

#include "core/Corvane/ntp/ntp.h"

namespace kestrune::test {

class ClockAt {
 public:
  explicit ClockAt(int64_t unix_seconds) {
    ntp::SetOffset(std::chrono::seconds(unix_seconds) -
                   std::chrono::system_clock::now().time_since_epoch());
  }
  ~ClockAt() { ntp::SetOffset({}); }
};

}  // namespace kestrune::test
