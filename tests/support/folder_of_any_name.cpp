/*
 * Copies the running test program into a temporary folder under the awkward name, starts it there
 * filtered to the same test, and returns the text that the copy leaves in a file beside itself.
 * The test's body therefore runs in both processes and must branch on InFolderOfAnyName first, or
 * each copy would start another.
 */
#include "tests/support/folder_of_any_name.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/child_process.h"
#include "platform/files.h"
#include "tests/support/mains/sandbox.h"
#include "tests/support/result_matchers.h"
#include "tests/support/wait_for.h"

namespace kestrune::test {

bool InFolderOfAnyName() {
  return Must(platform::ExecutablePath()).parent_path().filename() == kFolderOfAnyName;
}

std::string RunInFolderOfAnyName(const std::vector<std::pair<std::string, std::string>>& files) {
  const TempDir dir;
  const std::filesystem::path folder = dir.path() / kFolderOfAnyName;
  std::filesystem::create_directory(folder);
  const std::filesystem::path self = Must(platform::ExecutablePath());
  std::filesystem::copy_file(self, folder / self.filename());
  for (const auto& [name, content] : files) Must(platform::WriteFile(folder / name, content));
  // Null outside a running test, so this must be called from within one.
  const testing::TestInfo& test = *testing::UnitTest::GetInstance()->current_test_info();
  std::vector<std::string> environment;
  for (const char* name : {"PATH", "SystemRoot", "TEMP", "TMP"}) {
    if (const char* value = std::getenv(name))
      environment.push_back(fmt::format("{}={}", name, value));
  }
  const int child = Must(platform::StartChild(
      (folder / self.filename()).string(),
      {.arguments = {fmt::format("--gtest_filter={}.{}", test.test_suite_name(), test.name())},
       .environment = environment}));
  EXPECT_TRUE(WaitFor([&] { return !platform::ChildRunning(child); }));
  // Read while `dir` still holds the folder. A copy that ended without writing an outcome gives
  // "<nothing>".
  return platform::ReadFile(folder / "outcome").value_or("<nothing>");
}

void WriteOutcome(std::string_view outcome) {
  Must(platform::WriteFile(Must(platform::ExecutablePath()).parent_path() / "outcome", outcome));
}

}  // namespace kestrune::test
