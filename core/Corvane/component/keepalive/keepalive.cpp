#include "core/Corvane/component/keepalive/keepalive.h"

#include <atomic>

namespace kestrune::keepalive {
namespace {

constinit std::atomic<Duration> idle_time = Duration::zero();
constinit std::atomic<Duration> probe_interval = Duration::zero();
constinit std::atomic<bool> disabled = false;

}  // namespace

void SetKeepAliveIdle(Duration idle) { idle_time = idle; }
void SetKeepAliveInterval(Duration interval) { probe_interval = interval; }
void SetDisableKeepAlive(bool disable) { disabled = disable; }
Duration KeepAliveIdle() { return idle_time; }
Duration KeepAliveInterval() { return probe_interval; }
bool DisableKeepAlive() { return disabled; }

std::optional<platform::KeepAlive> Current() {
  if (disabled) return std::nullopt;
  using std::chrono::ceil, std::chrono::seconds;
  platform::KeepAlive settings;
  if (const Duration idle = idle_time; idle > 0s) settings.idle = ceil<seconds>(idle);
  if (const Duration gap = probe_interval; gap > 0s) settings.interval = ceil<seconds>(gap);
  return settings;
}

}  // namespace kestrune::keepalive
