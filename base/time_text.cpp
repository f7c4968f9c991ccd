#include "base/time_text.h"

#include <fmt/chrono.h>

#include "base/text.h"

namespace kestrune {
namespace {

using std::chrono::system_clock;

// ".25" for 250 of 3 digits; nothing for zero.
std::string Fraction(uint64_t part, int digits) {
  return part == 0 ? "" : std::string(TrimRight(fmt::format(".{:0{}}", part, digits), "0"));
}

// Seconds since 1970 of a broken-down time, read as if it were UTC.
int64_t SecondsOf(const std::tm& time) {
  using namespace std::chrono;
  const sys_days day{year(time.tm_year + 1900) / (time.tm_mon + 1) / time.tm_mday};
  return day.time_since_epoch().count() * 86400 + time.tm_hour * 3600 + time.tm_min * 60 +
         time.tm_sec;
}

// How far local time is ahead of UTC in seconds, where `local` is the local time of `seconds`. The
// C library says so itself where it can.
template <typename Tm>
int64_t OffsetOf(const Tm& local, std::time_t seconds) {
  if constexpr (requires { local.tm_gmtoff; }) {
    return local.tm_gmtoff;
  } else {
    return SecondsOf(local) - SecondsOf(fmt::gmtime(seconds));
  }
}

}  // namespace

std::string FormatLocalTime(system_clock::time_point time, const char* pattern) {
  const std::tm local =
      fmt::localtime(system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time)));
  char text[128];
  return {text, std::strftime(text, sizeof(text), pattern, &local)};
}

// Not strftime's %z, which some C libraries fill with the zone's name.
std::string LocalZoneText(system_clock::time_point time) {
  const std::time_t seconds =
      system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
  const int64_t offset = OffsetOf(fmt::localtime(seconds), seconds);
  if (offset == 0) return "Z";
  const int64_t minutes = (offset < 0 ? -offset : offset) / 60;
  return fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

std::string FormatRfc3339(system_clock::time_point time) {
  if (time == system_clock::time_point()) return "0001-01-01T00:00:00Z";
  // One look at the zone, and the digits put in place: each connection's record carries its start.
  const auto second = std::chrono::floor<std::chrono::seconds>(time);
  const std::time_t seconds = system_clock::to_time_t(second);
  const std::tm local = fmt::localtime(seconds);
  std::string text = fmt::format_int(local.tm_year + 1900).str();
  for (const auto& [separator, number] : {std::pair{'-', local.tm_mon + 1},
                                          {'-', local.tm_mday},
                                          {'T', local.tm_hour},
                                          {':', local.tm_min},
                                          {':', local.tm_sec}}) {
    text += {separator, char('0' + number / 10), char('0' + number % 10)};
  }
  if (auto part = static_cast<uint64_t>((time - second).count()); part != 0) {
    char digits[] = ".000000000";
    for (int place = 9; place > 0; --place, part /= 10) digits[place] = char('0' + part % 10);
    text += TrimRight(digits, "0");
  }
  const int64_t offset = OffsetOf(local, seconds);
  if (offset == 0) {
    text += 'Z';
    return text;
  }
  const auto minutes = static_cast<int>((offset < 0 ? -offset : offset) / 60);
  text +=
      {offset < 0 ? '-' : '+',        char('0' + minutes / 600), char('0' + minutes / 60 % 10), ':',
       char('0' + minutes % 60 / 10), char('0' + minutes % 10)};
  return text;
}

std::string FormatDuration(Duration duration) {
  const auto count = static_cast<uint64_t>(duration.count());
  const uint64_t nanos = duration < 0s ? 0 - count : count;
  const std::string sign = duration < 0s ? "-" : "";
  const auto in = [&](uint64_t amount, uint64_t unit, int digits) {
    return std::to_string(amount / unit) + Fraction(amount % unit, digits);
  };
  constexpr uint64_t kSecond = 1'000'000'000;
  if (nanos == 0) return "0s";
  if (nanos < 1000) return sign + in(nanos, 1, 0) + "ns";
  if (nanos < 1'000'000) return sign + in(nanos, 1000, 3) + "µs";
  if (nanos < kSecond) return sign + in(nanos, 1'000'000, 6) + "ms";
  const uint64_t minutes = nanos / (60 * kSecond);
  std::string text = sign;
  if (minutes >= 60) text += fmt::format("{}h", minutes / 60);
  if (minutes > 0) text += fmt::format("{}m", minutes % 60);
  return text + in(nanos % (60 * kSecond), kSecond, 9) + "s";
}

}  // namespace kestrune
