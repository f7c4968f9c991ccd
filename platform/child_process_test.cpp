#include "platform/child_process.h"

#include <thread>

#include "platform/files.h"
#include "tests/support/mains/sandbox.h"
#include "tests/support/result_matchers.h"

namespace kestrune::platform {
namespace {

using test::Must;

TEST(ChildProcess, DigestsAndNamesOfPrograms) {
  const test::TempDir dir;
  EXPECT_EQ(Must(FileSha256(dir.Write("abc", "abc").string())),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Longer than the pieces that it is read in, and not a whole number of them.
  EXPECT_EQ(Must(FileSha256(dir.Write("long", std::string((3 << 20) + 5, 'a')).string())),
            "aff2c7498aae939dfb2fb1dc6c0c83fa3708b069428e51338801af7f5dc2bf0f");
  EXPECT_FALSE(FileSha256((dir / "missing").string()));
  EXPECT_FALSE(ProcessExists(0));
  EXPECT_FALSE(ChildRunning(999999));
}

// The helper stops a core while the app waits for its answer, which it waits for two seconds: a
// request to end that cannot reach the child must not hold the stop for the whole patience.
TEST(ChildProcess, StopsAChildWithoutWaitingOutItsPatience) {
#ifdef _WIN32
  const int child =
      Must(StartChild(R"(C:\windows\system32\ping.exe)", {.arguments = {"-n", "60", "127.0.0.1"}}));
#else
  const int child = Must(StartChild("/bin/sleep", {.arguments = {"60"}}));
#endif
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(ChildRunning(child));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(StopChild(child, std::chrono::seconds(10)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_FALSE(ChildRunning(child));
  EXPECT_FALSE(ProcessExists(child));
}

}  // namespace
}  // namespace kestrune::platform
