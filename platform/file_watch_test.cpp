/*
 * Watches two files in one temporary folder and checks that a write reaches the file's own watch,
 * by replacement or in place, and that an ended watch stays silent.
 */
#include "platform/file_watch.h"

#include <atomic>
#include <thread>

#include "platform/files.h"
#include "tests/support/mains/sandbox.h"
#include "tests/support/result_matchers.h"

namespace kestrune::platform {
namespace {

using namespace std::chrono_literals;
using test::Must;

// Gives the watch's thread up to about ten seconds, 1000 tries 10 ms apart, since a callback comes
// at no fixed time.
bool Eventually(const std::function<bool()>& condition) {
  for (int tries = 0; tries < 1000; ++tries, std::this_thread::sleep_for(10ms)) {
    if (condition()) return true;
  }
  return false;
}

TEST(FileWatch, HearsOfItsFileUntilItEnds) {
  const test::TempDir dir;
  std::atomic<int> changes = 0, neighbours = 0;
  auto watch = Must(WatchFile(dir / "watched", [&] { ++changes; }));
  const auto other = Must(WatchFile(dir / "other", [&] { ++neighbours; }));

  ASSERT_OK(WriteFile(dir / "watched", "replaced whole"));
  EXPECT_TRUE(Eventually([&] { return changes > 0; }));
  dir.Write("other", "written in place");
  EXPECT_TRUE(Eventually([&] { return neighbours > 0; }));

  watch.reset();
  // Read only after the reset, when the callback can no longer run, so `seen` is final.
  const int seen = changes, heard = neighbours;
  ASSERT_OK(WriteFile(dir / "watched", "again"));
  // The folder's events come in order, so this one comes after any for the file.
  dir.Write("other", "again");
  EXPECT_TRUE(Eventually([&] { return neighbours > heard; }));
  EXPECT_EQ(changes, seen);

  EXPECT_FALSE(WatchFile(dir / "missing/file", [] {}));
}

}  // namespace
}  // namespace kestrune::platform
