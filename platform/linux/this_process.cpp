#include "platform/this_process.h"

#include <sched.h>

#include <cstdio>
#include <cstdlib>

#include "platform/linux/sanitizers.h"

namespace kestrune::platform {

size_t ProcessorCount() {
  cpu_set_t processors;
  if (sched_getaffinity(0, sizeof(processors), &processors) != 0) return 1;
  return CPU_COUNT(&processors);
}

bool IsMemoryChecked() {
#if KESTRUNE_ASAN || KESTRUNE_TSAN
  return true;
#else
  return false;
#endif
}

void ExitNow(int status) {
  std::fflush(nullptr);
#if KESTRUNE_ASAN
  __lsan_do_leak_check();
#endif
  std::_Exit(status);
}

}  // namespace kestrune::platform
