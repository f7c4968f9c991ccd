// The cache file is read back by later runs, after a crash or an older build may have written it:
// every record it holds is decoded, and one that reads must come back the same once written again.
#include "core/Corvane/component/profile/cachefile/records.h"

using namespace kestrune;
using namespace kestrune::cachefile;

namespace {

// A stamp at the very end of the clock's range, with its nanoseconds past a whole second, reads as
// a time that is out of it.
bool Writable(std::chrono::system_clock::time_point time) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count();
  return seconds > -(int64_t{1} << 33) && seconds < int64_t{1} << 33;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view packed(reinterpret_cast<const char*>(data), size);

  EtagWithHash etag;
  if (Unpack(packed, etag) && Writable(etag.time)) {
    EtagWithHash again;
    if (!Unpack(Pack(etag), again)) std::abort();
    if (again.hash != etag.hash || again.etag != etag.etag || again.time != etag.time) std::abort();
  }

  StorageData storage;
  if (Unpack(packed, storage) && Writable(storage.time)) {
    StorageData again;
    if (!Unpack(Pack(storage), again)) std::abort();
    if (again.data != storage.data || again.time != storage.time) std::abort();
  }
  return 0;
}
