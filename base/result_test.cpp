#include "base/result.h"

#include "tests/support/result_matchers.h"

namespace kestrune {
namespace {

Result<std::unique_ptr<int>> Open(bool works) {
  if (!works) return Fail(Error::FromSystem(make_error_code(std::errc::connection_refused)));
  return std::make_unique<int>(7);
}

Result<int> Dial(bool works) {
  const auto value = TRY(Open(works), "dial");
  return *value;
}

TEST(Result, TryGivesTheValueOrReturnsTheWrappedError) {
  EXPECT_EQ(test::Must(Dial(true)), 7);
  EXPECT_EQ(test::ErrorText(Dial(false)), "dial: connection refused");
}

TEST(Result, CodesSurviveWrappingAndAreNotGuessedFromTexts) {
  const Status wrapped = Fail("{} connect error: {}", "proxy", Dial(false).error());
  EXPECT_EQ(wrapped.error().text(), "proxy connect error: dial: connection refused");
  EXPECT_TRUE(wrapped.error().Is(kErrConnectionRefused));
  EXPECT_FALSE(wrapped.error().IsTimeout());
  EXPECT_FALSE(Error("EOF").Is(kErrEof));
}

}  // namespace
}  // namespace kestrune
