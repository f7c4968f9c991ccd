#include "app/models/enums.h"

namespace kestrune::app {

Result<GroupType> parseGroupType(const QString& text) {
  for (const GroupType type : enumValues<GroupType>()) {
    if (text.compare(enumName(type), Qt::CaseInsensitive) == 0) return type;
  }
  return parseEnum<GroupType>(text.toLower());
}

Result<GeoResource> parseGeoResource(const QString& text) {
  if (text == "geo-ip") return GeoResource::GEOIP;
  if (text == "geo-site") return GeoResource::GEOSITE;
  const Result<GeoResource> resource = parseEnum<GeoResource>(text);
  return resource ? resource : Fail("Invalid geo resource");
}

}  // namespace kestrune::app
