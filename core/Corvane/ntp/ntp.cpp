#include "core/Corvane/ntp/ntp.h"

#include <atomic>

namespace kestrune::ntp {
namespace {
constinit std::atomic<Duration> measured_offset = Duration::zero();
}  // namespace

Duration GetOffset() { return measured_offset; }
void SetOffset(Duration offset) { measured_offset = offset; }

std::chrono::system_clock::time_point Now() {
  using std::chrono::system_clock;
  return system_clock::now() + std::chrono::duration_cast<system_clock::duration>(GetOffset());
}

}  // namespace kestrune::ntp
