/*
 * Fills a buffer from the system's preferred generator, piece by piece, and throws rather than
 * return with part of it unfilled.
 */
#include "platform/random.h"

#include "platform/windows/system_headers.h"
// After the system headers.
#include <bcrypt.h>

#include <system_error>

#include "platform/windows_text/system_codes.h"

namespace kestrune::platform {

void FillRandom(MutableBytes bytes) {
  while (!bytes.empty()) {
    // At most 2^30 bytes a call, since ULONG is narrower than a 64-bit size_t.
    const ULONG count = static_cast<ULONG>(std::min<size_t>(bytes.size(), 1 << 30));
    const NTSTATUS status =
        BCryptGenRandom(nullptr, bytes.data(), count, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status != 0) {
      throw std::system_error(static_cast<int>(status), std::system_category(), "BCryptGenRandom");
    }
    bytes = bytes.subspan(count);
  }
}

}  // namespace kestrune::platform
