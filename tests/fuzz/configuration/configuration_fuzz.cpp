// A subscription may be a whole configuration, so a stranger writes what the core builds from.
#include "core/Corvane/component/geodata/settings.h"
#include "core/Corvane/config/config.h"
#include "core/Corvane/constant/path.h"
#include "core/Corvane/log/log.h"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  log::SetLevel(log::LogLevel::kSilent);
  // Nothing can be stored, and geo data has nowhere to come from.
  Paths().SetHomeDir("/dev/null/home");
  for (const auto set :
       {geodata::SetGeoIpUrl, geodata::SetMmdbUrl, geodata::SetASNUrl, geodata::SetGeoSiteUrl})
    set("none");

  if (auto raw = config::UnmarshalRawConfig(AsText(ByteView(data, size)))) {
    (void)config::ParseRawConfig(std::move(*raw));
  }
  return 0;
}
