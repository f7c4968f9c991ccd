#include "core/Corvane/component/resource/vehicle.h"

#include <atomic>

#include "core/Corvane/component/http/request.h"
#include "core/Corvane/component/profile/cachefile/cache_file.h"
#include "core/runtime/blocking.h"
#include "platform/files.h"

namespace kestrune::resource {
namespace {

constinit std::atomic<bool> etag_enabled = false;

}  // namespace

void SetETag(bool enabled) { etag_enabled = enabled; }
bool ETag() { return etag_enabled; }

Result<Vehicle::Content> FileVehicle::Read(const Context&, const HashType&) {
  return RunBlocking([&]() -> Result<Content> {
    std::string bytes = TRY(platform::ReadFile(platform::PathOfText(path_)));
    const HashType hash = MakeHash(AsBytes(bytes));
    return Content{std::move(bytes), hash};
  });
}

Status FileVehicle::Write(std::string_view bytes) {
  return RunBlocking([&] { return platform::WriteFile(platform::PathOfText(path_), bytes); });
}

Result<Vehicle::Content> HTTPVehicle::Read(const Context& ctx, const HashType& previous) {
  http::RequestOptions request{.special_proxy = source_.proxy};
  for (const auto& [name, values] : source_.header) {
    for (const std::string& value : values) request.headers.Add(name, value);
  }
  // A tag only counts for the content that it came with.
  const auto known = ETag() && previous.IsValid() ? cachefile::Cache().GetETagWithHash(source_.url)
                                                  : cachefile::EtagWithHash();
  const bool conditional = known.hash == previous && !known.etag.empty();
  if (conditional) request.headers.Set("If-None-Match", known.etag);

  const http::Response response =
      TRY(http::HttpRequest(ctx.WithTimeout(source_.timeout), source_.url, std::move(request)));
  if (source_.in_read) source_.in_read(response);
  if (conditional && response.status == 304) return Content{.hash = previous};
  if (response.status / 100 != 2) return Fail("{}", response.StatusLine());

  // What could not be read back from the local copy is of no use either.
  const size_t limit = source_.size_limit > 0 ? source_.size_limit : platform::kDefaultFileLimit;
  const Result<Bytes> body = response.ReadBody(limit);
  if (!body && body.error().Is(kErrMessageTooLong))
    return Fail("response exceeds the size limit of {} bytes", limit);
  if (!body) return Fail(body.error());
  Content content = RunBlocking([&] {
    return Content{std::string(AsText(*body)), MakeHash(*body)};
  });
  if (ETag()) {
    cachefile::Cache().SetETagWithHash(source_.url,
                                       {content.hash, std::string(response.headers.Get("ETag")),
                                        std::chrono::system_clock::now()});
  }
  return content;
}

}  // namespace kestrune::resource
