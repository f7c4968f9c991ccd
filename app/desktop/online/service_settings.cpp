#include "app/desktop/online/service_settings.h"

#include "app/state/qt_text.h"
#include "base/build_settings.h"
#include "base/outside_defaults.h"

namespace kestrune::app {

ServiceSettings ServiceSettings::ofThisBuild() {
  const auto words = [](std::string_view text) {
    return toQString(text).split(' ', Qt::SkipEmptyParts);
  };
  return {.updateBase = toQString(build::kUpdateUrl),
          .updateBaseDomains = words(build::kUpdateDomains),
          .updateHostPrefixes = words(build::kUpdateHostPrefixes),
          .endpointKey = toQString(build::kEndpointKey),
          .dateSources = {std::begin(outside::kDateSources), std::end(outside::kDateSources)},
          .updateChannel = toQString(build::kUpdateChannel),
          .signingKey = toQString(build::kSigningKey),
          .usageBase = toQString(build::kUsageReportUrl)};
}

}  // namespace kestrune::app
