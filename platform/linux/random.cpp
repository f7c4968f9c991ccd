/*
 * Fills the whole buffer from the kernel's generator, going on after short or interrupted calls;
 * any other error throws, never leaving a partly filled buffer unnoticed.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace kestrune::platform {

void FillRandom(MutableBytes bytes) {
  while (!bytes.empty()) {
    const ssize_t count = getrandom(bytes.data(), bytes.size(), 0);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) throw std::system_error(errno, std::generic_category(), "getrandom");
    bytes = bytes.subspan(static_cast<size_t>(count));
  }
}

}  // namespace kestrune::platform
