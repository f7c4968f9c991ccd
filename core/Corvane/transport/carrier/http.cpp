#include "core/Corvane/transport/carrier/http.h"

#include "base/url.h"
#include "core/Corvane/transport/carrier/request.h"
#include "core/wire/framing/preamble.h"
#include "core/wire/http/head_text.h"
#include "core/wire/http/http2_tunnel.h"
#include "platform/random.h"

namespace kestrune::carrier {
namespace {

const std::string& PickOne(const std::vector<std::string>& items) {
  return items[platform::RandomBelow(items.size())];
}

// A configured path may need escaping, and may lack its slash.
std::string ToTarget(std::string_view path) {
  Url url;
  url.SetPath(path.starts_with('/') ? std::string(path) : fmt::format("/{}", path));
  return url.RequestUri();
}

}  // namespace

StreamPtr StreamHTTPConn(StreamPtr conn, const HTTPConfig& config) {
  http::RequestHead request{.host = config.host};
  if (!config.method.empty()) request.method = config.method;
  if (!config.path.empty()) request.target = ToTarget(PickOne(config.path));
  for (const auto& [name, values] : config.headers) {
    if (values.empty()) continue;
    if (name == "Host") request.host = PickOne(values);
    request.headers.Set(name, PickOne(values));
  }
  const auto make_request = [request](size_t size) { return FormatRequest(request, size); };
  return WithPreamble(std::move(conn), {make_request, http::PeekHeadSize});
}

Result<StreamPtr> StreamH2Conn(StreamPtr conn, const H2Config& config) {
  if (config.hosts.empty()) return Fail("hosts is empty");
  const http::RequestHead request{.method = "PUT",
                                  .target = ToTarget(config.path),
                                  .host = PickOne(config.hosts),
                                  .headers = {{"Accept-Encoding", "identity"}}};
  http::Http2StreamPtr stream =
      TRY(http::Http2Session::NewClient(std::move(conn))->OpenRequest(request));
  return http::AsTunnel(std::move(stream), 299);
}

}  // namespace kestrune::carrier
