/*
 * Checks that Narrow replaces only the lone halves of surrogate pairs and leaves whole pairs
 * beside them intact.
 */
#include "platform/windows/windows_error.h"

#include <gtest/gtest.h>

namespace kestrune::platform {
namespace {

TEST(Narrow, KeepsThePairsOfATextWithALoneSurrogate) {
  // The last two cases put the lone half at the very start and the very end.
  const std::pair<std::wstring, std::string> cases[] = {
      {L"plain \u00e9\U0001F600", "plain \u00e9\U0001F600"},
      {std::wstring(L"a") + wchar_t(0xD83D) + L"b", "a\uFFFDb"},
      {std::wstring(1, wchar_t(0xDE00)) + L"\U0001F600", "\uFFFD\U0001F600"},
      {L"\U0001F600" + std::wstring(1, wchar_t(0xD83D)), "\U0001F600\uFFFD"},
  };
  for (const auto& [wide, narrow] : cases) EXPECT_EQ(Narrow(wide), narrow) << narrow;
}

}  // namespace
}  // namespace kestrune::platform
