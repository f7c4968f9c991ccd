#include "platform/elevation.h"

#include <sys/stat.h>

#include <cstdlib>
#include <thread>

#include "base/text.h"
#include "platform/files.h"
#include "tests/support/mains/sandbox.h"
#include "tests/support/result_matchers.h"

namespace kestrune::platform {
namespace {

using test::Must;

bool Eventually(const std::function<bool()>& condition) {
  for (int turn = 0; turn < 500 && !condition(); ++turn) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

// The program is handed to pkexec as it is, and the pkexec that ends, as it does once the user has
// answered, is collected: the app asks for an installation as often as the user switches TUN mode
// on, and each pkexec left behind would stay in the process table until the app ends.
TEST(Elevation, LaunchesPkexecAndCollectsItsEnd) {
  const test::TempDir folder;
  const std::string asked = (folder / "asked").string();
  // Its own process id first, then what it was asked to run; renamed into place whole.
  const std::filesystem::path fake = folder.Write(
      "pkexec",
      fmt::format("#!/bin/sh\necho $$ \"$@\" > {0}.part && /bin/mv {0}.part {0}\n", asked));
  ASSERT_EQ(chmod(fake.c_str(), 0700), 0);
  const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  setenv("PATH", folder.path().c_str(), 1);
  const ElevationResult result = LaunchElevated("/opt/k/KestruneHelperService", "install");
  setenv("PATH", path.c_str(), 1);
  ASSERT_TRUE(result.launched);

  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(asked); }));
  const std::string text = Must(ReadFile(asked));
  const CutText words = Cut(Trim(text), " ");
  const std::string_view pid = words.before;
  EXPECT_EQ(words.after, "/opt/k/KestruneHelperService install");
  EXPECT_TRUE(Eventually([&] { return !std::filesystem::exists(fmt::format("/proc/{}", pid)); }))
      << "pkexec " << pid << " was not collected";
}

}  // namespace
}  // namespace kestrune::platform
