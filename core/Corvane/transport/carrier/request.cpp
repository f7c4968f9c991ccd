#include "core/Corvane/transport/carrier/request.h"

#include "core/Corvane/common/convert/disguise.h"
#include "core/wire/http/head_text.h"

namespace kestrune::carrier {

Result<Bytes> FormatRequest(http::RequestHead request, size_t body_size) {
  http::Headers given = std::exchange(request.headers, {});
  const std::string agent(given.Has("User-Agent") ? given.Get("User-Agent")
                                                  : convert::RandUserAgent());
  if (!agent.empty()) request.headers.Add("User-Agent", agent);
  if (body_size > 0) request.headers.Add("Content-Length", std::to_string(body_size));

  for (const char* own : {"Host", "User-Agent", "Content-Length", "Transfer-Encoding", "Trailer"}) {
    given.Remove(own);
  }
  std::multimap<std::string, std::string> by_name;
  for (const auto& [name, value] : given) by_name.emplace(http::CanonicalName(name), value);
  for (const auto& [name, value] : by_name) request.headers.Add(name, value);
  return http::Serialize(request);
}

}  // namespace kestrune::carrier
