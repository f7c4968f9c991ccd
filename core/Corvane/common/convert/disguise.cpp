#include "core/Corvane/common/convert/disguise.h"

#include <functional>

#include "platform/random.h"

namespace kestrune::convert {
namespace {

constexpr std::string_view kSystems[] = {
    "Windows NT 10.0; Win64; x64",
    "Windows NT 10.0; WOW64",
    "Windows NT 10.0",
    "Windows NT 6.3; Win64; x64",
    "Windows NT 6.1; Win64; x64",
    "Windows NT 6.1; WOW64",
    "Windows NT 6.1",
    "Macintosh; Intel Mac OS X 10_13_6",
    "X11; Linux x86_64",
    "Linux; Android 7.0; Moto C Build/NRD90M.059",
};

constexpr std::string_view kChromeVersions[] = {
    "49.0.2623.112", "50.0.2661.102", "51.0.2704.103", "52.0.2743.116", "53.0.2785.143",
    "54.0.2840.99",  "55.0.2883.87",  "56.0.2924.87",  "57.0.2987.133", "58.0.3029.110",
    "59.0.3071.115", "60.0.3112.113", "61.0.3163.100", "62.0.3202.94",  "63.0.3239.132",
    "64.0.3282.186", "65.0.3325.162", "65.0.3325.181", "66.0.3359.181", "67.0.3396.99",
    "68.0.3440.106", "69.0.3497.92",  "69.0.3497.100", "70.0.3538.77",  "70.0.3538.110",
};

constexpr std::string_view kHostSuffixes[] = {
    "-cdn.aliyuncs.com", ".akamaiedge.net", ".akamaihd.net", ".akamaized.net", ".alicdn.com",
    ".alikunlun.com",    ".azureedge.net",  ".b-cdn.net",    ".bcebos.com",    ".cachefly.net",
    ".cdn77.org",        ".cloudfront.net", ".dnsv1.com",    ".edgekey.net",   ".edgesuite.net",
    ".fastly.net",       ".myqcloud.com",   ".qiniucdn.com", ".upaiyun.com",   ".wscdns.com",
};

std::string_view Pick(std::span<const std::string_view> choices) {
  return choices[platform::RandomBelow(choices.size())];
}

std::string RandomLabel(size_t length) {
  constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string label;
  for (const uint8_t byte : platform::RandomBytes(length))
    label += kAlphabet[byte % kAlphabet.size()];
  return label;
}

std::string UserAgent(std::string_view system, std::string_view version) {
  return fmt::format(
      "Mozilla/5.0 ({}) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/{} {}Safari/537.36", system,
      version, system.starts_with("Linux; Android") ? "Mobile " : "");
}

}  // namespace

std::string RandUserAgent() { return UserAgent(Pick(kSystems), Pick(kChromeVersions)); }

std::string UserAgentFor(std::string_view seed) {
  const size_t hash = std::hash<std::string_view>()(seed);
  return UserAgent(kSystems[hash % std::size(kSystems)],
                   kChromeVersions[hash / std::size(kSystems) % std::size(kChromeVersions)]);
}

std::string RandHost() {
  return fmt::format("{}---{}-{}{}", RandomLabel(3), RandomLabel(2), RandomLabel(8),
                     Pick(kHostSuffixes));
}

}  // namespace kestrune::convert
