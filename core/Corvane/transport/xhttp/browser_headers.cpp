// Requests dressed as a current desktop browser's script fetches, with versions that follow the
// calendar.
#include <array>
#include <chrono>

#include "core/Corvane/transport/xhttp/config.h"
#include "platform/random.h"

namespace kestrune::xhttp {
namespace {

// Sends the HTTP client's own headers alone.
constexpr std::string_view kPlainClient = "native";

int64_t DaysSince(int year, unsigned month, unsigned day) {
  using namespace std::chrono;
  const auto now = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  const auto then =
      duration_cast<seconds>(sys_days(std::chrono::year(year) / month / day).time_since_epoch())
          .count();
  return now / 86400 - then / 86400;
}

int64_t Skew(double scale) {
  const double r = platform::RandomFraction();
  return static_cast<int64_t>(r * r * scale);
}

std::string BrandList(int64_t v, std::string_view brand) {
  static constexpr std::array<std::string_view, 11> kGrease = {" ", "(", ":", "-", ".", "/",
                                                               ")", ";", "=", "?", "_"};
  static constexpr std::array<std::string_view, 3> kGreaseVersion = {"8", "99", "24"};
  static constexpr std::array<std::array<int, 3>, 6> kOrders = {
      {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}}};
  const std::string version = std::to_string(v);
  const std::array<std::pair<std::string, std::string>, 3> brands = {{
      {fmt::format("Not{}A{}Brand", kGrease[v % 11], kGrease[(v + 1) % 11]),
       std::string(kGreaseVersion[v % 3])},
      {"Chromium", version},
      {std::string(brand), version},
  }};
  std::array<std::string, 3> placed;
  for (int i = 0; i < 3; ++i) {
    placed[kOrders[v % 6][i]] = fmt::format("\"{}\";v=\"{}\"", brands[i].first, brands[i].second);
  }
  return fmt::format("{}, {}, {}", placed[0], placed[1], placed[2]);
}

struct Profiles {
  int64_t chrome = (DaysSince(2026, 1, 13) - Skew(105) - 35) / 35 + 144;
  int64_t firefox = (DaysSince(2024, 7, 29) - Skew(50) - 25) / 30 + 128;
  std::string curl = fmt::format("8.{}.0", (DaysSince(2023, 3, 20) - Skew(165) - 60) / 57);
  std::string safari = SafariVersion();
  std::string chrome_agent = fmt::format(
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/{}.0.0.0 Safari/537.36",
      chrome);

  static std::string SafariVersion() {
    using namespace std::chrono;
    static constexpr std::array<int, 25> kMinor = {0, 0, 0, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3,
                                                   4, 4, 4, 5, 5, 5, 5, 5, 6, 6, 6, 6};
    const double r = platform::RandomFraction();
    const auto shift = days(static_cast<int64_t>(r * r * r * 75));
    const auto now = system_clock::now();
    int year = static_cast<int>(year_month_day(floor<days>(now)).year());
    auto anchor = sys_days(std::chrono::year(year) / 9 / 23) + shift;
    if (now < anchor) anchor = sys_days(std::chrono::year(--year) / 9 / 23) + shift;
    const auto index =
        std::min<int64_t>(duration_cast<seconds>(now - anchor).count() / 1296000, 24);
    return fmt::format("{}.{}", year - 1999, kMinor[index]);
  }
};

const Profiles& Current() {
  static const Profiles profiles;
  return profiles;
}

void SetUnlessGiven(http::Headers& headers, const std::string& name, std::string_view value) {
  if (headers.Get(name).empty()) headers.Set(name, std::string(value));
}

}  // namespace

void ApplyBrowserHeaders(http::Headers& headers) {
  const std::string profile =
      headers.Has("User-Agent") ? std::string(headers.Get("User-Agent")) : std::string("chrome");
  const Profiles& p = Current();
  if (profile == kPlainClient) {
    headers.Remove("User-Agent");
    return;
  }
  if (profile == "curl") {
    headers.Set("User-Agent", "curl/" + p.curl);
    return;
  }
  const bool chromium = profile == "chrome" || profile == "edge";
  if (chromium) {
    headers.Set("Sec-CH-UA",
                BrandList(p.chrome, profile == "chrome" ? "Google Chrome" : "Microsoft Edge"));
    headers.Set("Sec-CH-UA-Mobile", "?0");
    headers.Set("Sec-CH-UA-Platform", "\"Windows\"");
  }
  if (chromium || profile == "firefox") headers.Set("DNT", "1");
  std::string priority;
  if (profile == "chrome") {
    headers.Set("User-Agent", p.chrome_agent);
    priority = "u=1, i";
  } else if (profile == "edge") {
    headers.Set("User-Agent", fmt::format("{} Edg/{}.0.0.0", p.chrome_agent, p.chrome));
    priority = "u=1, i";
  } else if (profile == "firefox") {
    headers.Set("User-Agent", fmt::format("Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:{0}.0) "
                                          "Gecko/20100101 Firefox/{0}.0",
                                          p.firefox));
    priority = "u=4";
  } else if (profile == "safari") {
    headers.Set("User-Agent",
                fmt::format("Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 "
                            "(KHTML, like Gecko) Version/{} Safari/605.1.15",
                            p.safari));
    priority = "u=3, i";
  } else {
    return;  // a real user agent of the user's own
  }
  headers.Set("Accept-Language", profile == "firefox" ? "en-US,en;q=0.5" : "en-US,en;q=0.9");
  headers.Set("Sec-Fetch-Mode", "cors");
  headers.Set("Sec-Fetch-Dest", "empty");
  headers.Set("Sec-Fetch-Site", "same-origin");
  SetUnlessGiven(headers, "Priority", priority);
  SetUnlessGiven(headers, "Cache-Control", "no-cache");
  SetUnlessGiven(headers, "Pragma", "no-cache");
  SetUnlessGiven(headers, "Accept", "*/*");
}

}  // namespace kestrune::xhttp
