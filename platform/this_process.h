// The running process itself.
#pragma once

#include <cstddef>

namespace kestrune::platform {

// The processors that this process may run on.
size_t ProcessorCount();

// Whether a sanitizer watches memory, in which case pools should not hide frees from it.
bool IsMemoryChecked();

// Ends the process without running destructors, which other threads may still be relying on. Output
// is flushed, and a sanitizer gets to look for leaks.
[[noreturn]] void ExitNow(int status);

}  // namespace kestrune::platform
