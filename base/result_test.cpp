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

// A system's error reads the same on every system, whatever words its C library has for it.
TEST(Result, ASystemErrorReadsAlikeOnEverySystem) {
  const std::pair<std::errc, std::string_view> cases[] = {
      {std::errc::connection_refused, "connection refused"},
      {std::errc::invalid_argument, "invalid argument"},
      {std::errc::operation_not_supported, "operation not supported"},
      {std::errc::not_supported, "operation not supported"},
      {std::errc::operation_would_block, "resource temporarily unavailable"},
      {std::errc::operation_in_progress, "operation now in progress"},
      {std::errc::connection_already_in_progress, "operation already in progress"},
      {std::errc::address_family_not_supported, "address family not supported by protocol"},
      {std::errc::network_down, "network is down"},
      {std::errc::network_reset, "network dropped connection on reset"},
      {std::errc::connection_aborted, "software caused connection abort"},
      {std::errc::no_buffer_space, "no buffer space available"},
      {std::errc::already_connected, "transport endpoint is already connected"},
      {std::errc::not_connected, "transport endpoint is not connected"},
      {std::errc::device_or_resource_busy, "device or resource busy"},
      {std::errc::directory_not_empty, "directory not empty"},
      {std::errc::filename_too_long, "file name too long"},
      {std::errc::not_a_directory, "not a directory"},
      {std::errc::interrupted, "interrupted system call"},
  };
  for (const auto& [condition, text] : cases) {
    EXPECT_EQ(Error::FromSystem(std::make_error_code(condition)).text(), text);
  }
}

}  // namespace
}  // namespace kestrune
