// The keys that say where a provider's content comes from, the same for proxies and for rules.
#pragma once

#include "base/record.h"
#include "core/Corvane/component/resource/vehicle.h"

namespace kestrune::resource {

struct SourceOption {
  std::string type;
  std::string path;
  std::string url;
  std::string proxy;
  int64_t interval = 0;  // in seconds
  int64_t size_limit = 0;
  HeaderMap header;

  static void Describe(FieldTable<SourceOption>& field);

  // Null unless the type is "file" or "http". A download without a path is kept in `folder`.
  Result<VehiclePtr> NewVehicle(
      std::string_view folder,
      std::function<void(const http::ResponseHead&)> in_read = nullptr) const;
};

}  // namespace kestrune::resource
