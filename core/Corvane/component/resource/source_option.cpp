#include "core/Corvane/component/resource/source_option.h"

#include "core/Corvane/constant/path.h"

namespace kestrune::resource {

void SourceOption::Describe(FieldTable<SourceOption>& field) {
  field("type", &SourceOption::type, kRequired);
  field("path", &SourceOption::path);
  field("url", &SourceOption::url, kSecret);
  field("proxy", &SourceOption::proxy);
  field("interval", &SourceOption::interval);
  field("size-limit", &SourceOption::size_limit);
  field("header", &SourceOption::header, kSecret);
}

Result<VehiclePtr> SourceOption::NewVehicle(
    std::string_view folder, std::function<void(const http::ResponseHead&)> in_read) const {
  if (type != "file" && type != "http") return nullptr;
  std::string file = Paths().GetPathByHash(folder, url);
  if (type == "file" || !path.empty()) file = TRY(Paths().ResolveSafe(path));
  if (type == "file") return std::make_shared<FileVehicle>(std::move(file));
  return std::make_shared<HTTPVehicle>(
      HTTPSource{url, proxy, header, kDefaultHttpTimeout, size_limit, std::move(in_read)},
      std::move(file));
}

}  // namespace kestrune::resource
