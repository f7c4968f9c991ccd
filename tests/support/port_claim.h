// A machine-wide mark that a test program has taken a port, so that test programs running at once
// are not given the same one.
#pragma once

#include <cstdint>

namespace kestrune::test {

// Whether this process now holds the mark; it lasts as long as the process.
bool ClaimPortName(uint16_t port);

}  // namespace kestrune::test
