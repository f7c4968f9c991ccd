// The engine's clock for time stamps and certificate checks: the system's, corrected by what the
// network time service (ntp/service) last measured.
#pragma once

#include <chrono>

#include "base/clock.h"

namespace kestrune::ntp {

// Network time minus system time; zero while nothing has been measured.
Duration GetOffset();
void SetOffset(Duration offset);

std::chrono::system_clock::time_point Now();
inline int64_t UnixSeconds() { return std::chrono::system_clock::to_time_t(Now()); }

}  // namespace kestrune::ntp
