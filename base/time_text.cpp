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
  const int64_t offset = SecondsOf(fmt::localtime(seconds)) - SecondsOf(fmt::gmtime(seconds));
  if (offset == 0) return "Z";
  const int64_t minutes = (offset < 0 ? -offset : offset) / 60;
  return fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

std::string FormatRfc3339(system_clock::time_point time) {
  if (time == system_clock::time_point()) return "0001-01-01T00:00:00Z";
  const Duration part = time - std::chrono::floor<std::chrono::seconds>(time);
  return FormatLocalTime(time, "%Y-%m-%dT%H:%M:%S") + Fraction(part.count(), 9) +
         LocalZoneText(time);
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
