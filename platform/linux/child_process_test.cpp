#include "platform/child_process.h"

#include <unistd.h>

#include <functional>
#include <thread>

#include "platform/files.h"
#include "tests/support/mains/sandbox.h"
#include "tests/support/result_matchers.h"

namespace kestrune::platform {
namespace {

using test::Must;

bool Eventually(const std::function<bool()>& condition) {
  for (int turn = 0; turn < 1000 && !condition(); ++turn) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

// A child started for another user is that user, with the rights to administer the network and
// no others.
TEST(ChildProcess, RunsAsTheUserOfAnotherProcessWithNetworkRights) {
  ASSERT_EQ(geteuid(), 0u) << "starting a child as another user needs root";
  const int owner = Must(
      StartChild("/usr/bin/setpriv",
                 {.arguments = {"--reuid=65534", "--regid=65534", "--clear-groups", "sleep", "30"},
                  .environment = {"PATH=/usr/bin:/bin"}}));
  ASSERT_TRUE(Eventually([&] { return ProcessExecutable(owner).ends_with("sleep"); }));
  const test::TempDir folder;
  std::filesystem::permissions(folder.path(), std::filesystem::perms::all);
  const std::string out = (folder / "out").string();
  const std::string script =
      "{ id -u; id -G; grep -E '^Cap(Eff|Amb)' /proc/self/status; } > " + out;
  const int child = Must(StartChild("/bin/sh", {.arguments = {"-c", script},
                                                .environment = {"PATH=/usr/bin:/bin"},
                                                .run_as_owner_of = owner}));
  EXPECT_TRUE(Eventually([&] { return !ChildRunning(child); }));
  // NET_BIND_SERVICE, NET_ADMIN and NET_RAW are bits 10, 12 and 13.
  EXPECT_EQ(Must(ReadFile(out)),
            "65534\n65534\nCapEff:\t0000000000003400\nCapAmb:\t0000000000003400\n");
  StopChild(owner, std::chrono::seconds(1));
}

}  // namespace
}  // namespace kestrune::platform
