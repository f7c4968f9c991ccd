// The times of TCP keep-alive as the system takes them: milliseconds, in 32 bits.
#pragma once

#include <chrono>
#include <cstdint>

namespace kestrune::platform {

uint32_t KeepAliveMilliseconds(std::chrono::seconds time);

}  // namespace kestrune::platform
