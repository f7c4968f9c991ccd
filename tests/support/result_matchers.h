// Assertions on Result and Status that print the error when they fail.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/result.h"

namespace kestrune::test {

template <typename T>
testing::AssertionResult Succeeded(const Result<T>& result) {
  if (result) return testing::AssertionSuccess();
  return testing::AssertionFailure() << result.error().text();
}

// The text of a failure, for comparing; "<ok>" for a success.
template <typename T>
std::string ErrorText(const Result<T>& result) {
  return result ? "<ok>" : result.error().text();
}

template <typename T>
bool FailedWith(const Result<T>& result, ErrorCode code) {
  return !result && result.error().Is(code);
}

// The value of a step that the test cannot go on without. A failure ends the test.
template <typename T>
T Must(Result<T> result) {
  if (!result) throw std::runtime_error(result.error().text());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace kestrune::test

#define EXPECT_OK(result) EXPECT_TRUE(::kestrune::test::Succeeded(result))
#define ASSERT_OK(result) ASSERT_TRUE(::kestrune::test::Succeeded(result))
