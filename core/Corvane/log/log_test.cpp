#include "core/Corvane/log/log.h"

#include "core/Corvane/log/subscription.h"
#include "tests/support/result_matchers.h"

namespace kestrune::log {
namespace {

TEST(Log, LevelsParseInAnyCaseButNotAbbreviated) {
  LogLevel level = LogLevel::kInfo;
  EXPECT_OK(UnmarshalText("WARNING", level));
  EXPECT_EQ(test::ErrorText(UnmarshalText("warn", level)), "invalid log-level");
  EXPECT_EQ(level, LogLevel::kWarning);
}

TEST(Log, TheLevelFiltersTheConsoleButNotASubscriptionWithItsOwn) {
  SetLevel(LogLevel::kError);
  EXPECT_FALSE(Enabled(LogLevel::kInfo));
  Subscription everything;
  Subscription following(std::nullopt);
  testing::internal::CaptureStdout();
  Infoln("quiet {}", "{}");
  Errorln("two\nlines");
  EXPECT_THAT(testing::internal::GetCapturedStdout(),
              testing::MatchesRegex(R"(time="[-0-9]+T[:0-9]+\.[0-9]{9}[-+:0-9Z]+" )"
                                    "level=error msg=\"two\\\\nlines\"\n"));
  EXPECT_EQ(everything.events().TryReceive()->payload, "quiet {}");
  EXPECT_EQ(following.events().TryReceive()->payload, "two\nlines");
}

TEST(Log, AStalledSubscriberHoldsNobodyUp) {
  SetLevel(LogLevel::kSilent);
  Subscription stalled;
  for (int i = 0; i < 10000; ++i) Debugln("{}", i);
  EXPECT_LT(stalled.events().size(), 10000u);
  EXPECT_EQ(stalled.events().TryReceive()->payload, "0");
}

}  // namespace
}  // namespace kestrune::log
