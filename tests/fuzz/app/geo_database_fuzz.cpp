// A country or ASN database as the server at a geo URL sends it: the database, a tar archive that
// holds one, either of them gzipped, or anything else.
#include "app/core_link/geo_actions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray download(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  (void)kestrune::app::unpackDatabase(download);
  return 0;
}
