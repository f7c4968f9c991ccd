#include "base/time_text.h"

#include <gtest/gtest.h>

#include "platform/environment.h"

namespace kestrune {
namespace {

TEST(TimeText, DurationsTakeTheLargestUnitThatFits) {
  const std::pair<Duration, std::string> cases[] = {{0s, "0s"},       {1500ns, "1.5µs"},
                                                    {350ms, "350ms"}, {1204ms, "1.204s"},
                                                    {-90s, "-1m30s"}, {1h + 5s, "1h0m5s"}};
  for (const auto& [duration, text] : cases) EXPECT_EQ(FormatDuration(duration), text);
}

TEST(TimeText, DatesCarryTheLocalZone) {
  const std::chrono::system_clock::time_point time(24h + 250ms);
  platform::SetEnvironment("TZ", "CST-8");
  tzset();
  EXPECT_EQ(FormatRfc3339(time), "1970-01-02T08:00:00.25+08:00");
  platform::SetEnvironment("TZ", "EST+5:30");
  tzset();
  EXPECT_EQ(FormatRfc3339(time + 1ns), "1970-01-01T18:30:00.250000001-05:30");
  platform::SetEnvironment("TZ", "UTC");
  tzset();
  EXPECT_EQ(FormatRfc3339(time - 250ms), "1970-01-02T00:00:00Z");
  EXPECT_EQ(FormatRfc3339({}), "0001-01-01T00:00:00Z");
}

}  // namespace
}  // namespace kestrune
