/*
 * Reads the input as an IP list and as a site list, both under "cn".
 */
#include "core/Corvane/component/geodata/dat_file.h"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)geodata::LoadIPByBytes(AsText({data, size}), "cn");
  (void)geodata::LoadSiteByBytes(AsText({data, size}), "cn");
  return 0;
}
