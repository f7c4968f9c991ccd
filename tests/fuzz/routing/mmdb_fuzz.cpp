// A country or ASN database, as a download may deliver it.
#include <sys/mman.h>
#include <unistd.h>

#include "core/Corvane/component/mmdb/mmdb.h"

using namespace kestrune;

// The library itself loses the list it reads the metadata into when that metadata is bad, a few
// KiB for each such file it refuses, and nothing of it is in our hands. The leak checker looks the
// hook up at run time, so it must be visible.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
  return "leak:libmaxminddb.so";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int file = memfd_create("database", 0);
  if (ftruncate(file, 0) != 0 || pwrite(file, data, size, 0) != ssize_t(size)) return 0;
  const auto reader = mmdb::Reader::Open("/proc/self/fd/" + std::to_string(file));
  if (!reader) return 0;
  for (const IpAddr& ip :
       {IpAddr::V4(1, 0, 1, 1), IpAddr::V4(64, 0, 0, 1), IpAddr::ParseOrNone("2001:db8::1")}) {
    (void)(*reader)->LookupCode(ip);
    (void)(*reader)->LookupASN(ip);
  }
  return 0;
}
