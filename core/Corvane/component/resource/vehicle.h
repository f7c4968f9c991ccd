// The two places that a provider's content comes from. Any task may call a vehicle.
#pragma once

#include <functional>

#include "core/Corvane/constant/provider.h"
#include "core/wire/http/message.h"

namespace kestrune::resource {

inline constexpr Duration kDefaultHttpTimeout = 20s;

// Whether downloads are made conditional on the entity tag of the last one.
void SetETag(bool enabled);
bool ETag();

class FileVehicle : public Vehicle {
 public:
  explicit FileVehicle(std::string path) : path_(std::move(path)) {}

  VehicleType Type() const override { return VehicleType::kFile; }
  std::string Path() const override { return path_; }
  std::string Url() const override { return "file://" + path_; }
  std::string Proxy() const override { return {}; }

  Result<Content> Read(const Context& ctx, const HashType& previous) override;
  // Owner-only, and in one step.
  Status Write(std::string_view bytes) override;

 private:
  const std::string path_;
};

using HeaderMap = std::map<std::string, std::vector<std::string>>;

struct HTTPSource {
  std::string url;
  std::string proxy;
  HeaderMap header;
  Duration timeout = kDefaultHttpTimeout;  // for a whole download
  int64_t size_limit = 0;                  // a longer body fails the download; 0 sets no limit
  // Sees every response, whatever its status.
  std::function<void(const http::ResponseHead&)> in_read;
};

// A download with its local copy.
class HTTPVehicle final : public FileVehicle {
 public:
  HTTPVehicle(HTTPSource source, std::string path)
      : FileVehicle(std::move(path)), source_(std::move(source)) {}

  VehicleType Type() const override { return VehicleType::kHttp; }
  std::string Url() const override { return source_.url; }
  std::string Proxy() const override { return source_.proxy; }

  Result<Content> Read(const Context& ctx, const HashType& previous) override;

 private:
  const HTTPSource source_;
};

}  // namespace kestrune::resource
