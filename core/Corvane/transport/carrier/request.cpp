#include "core/Corvane/transport/carrier/request.h"

#include "base/encoding.h"
#include "base/text.h"
#include "core/wire/http/head_text.h"
#include "platform/random.h"

namespace kestrune::carrier {
namespace {

// These are only ever written into a Host field, never looked up.
constexpr std::string_view kHostSuffixes[] = {
    ".akamaihd.net",   ".akamaized.net",     ".alicdn.com",    ".aliyuncs.com", ".amazonaws.com",
    ".azureedge.net",  ".b-cdn.net",         ".bcebos.com",    ".cachefly.net", ".cdn77.org",
    ".cloudfront.net", ".edgekey.net",       ".edgesuite.net", ".fastly.net",   ".hwcdn.net",
    ".kxcdn.com",      ".myhuaweicloud.com", ".myqcloud.com",  ".qiniudns.com", "-cdn.azurefd.net"};

constexpr std::string_view kSystems[] = {
    "Windows NT 10.0; Win64; x64",       "Windows NT 10.0; Win64; x64", "Windows NT 10.0; WOW64",
    "Macintosh; Intel Mac OS X 10_15_7", "X11; Linux x86_64",           "Linux; Android 10; K"};

std::string_view PickOne(std::span<const std::string_view> items) {
  return items[platform::RandomBelow(items.size())];
}

}  // namespace

std::string RandHost() {
  std::string letters;
  while (letters.size() < 13) {
    letters += ToLower(Base64Encode(platform::RandomArray<15>()));
    std::erase_if(letters, [](char c) { return !IsLetterOrDigit(c); });
  }
  return fmt::format("{}---{}-{}{}", letters.substr(0, 3), letters.substr(3, 2),
                     letters.substr(5, 8), PickOne(kHostSuffixes));
}

std::string RandUserAgent() {
  const std::string_view system = PickOne(kSystems);
  return fmt::format(
      "Mozilla/5.0 ({}) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/{}.0.0.0 {}Safari/537.36",
      system, platform::RandomBetween(110, 131), Contains(system, "Android") ? "Mobile " : "");
}

Result<Bytes> FormatRequest(http::RequestHead request, size_t body_size) {
  http::Headers given = std::exchange(request.headers, {});
  const std::string agent(given.Has("User-Agent") ? given.Get("User-Agent") : RandUserAgent());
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
