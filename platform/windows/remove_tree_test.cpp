#include "platform/windows/remove_tree.h"

#include "tests/support/mains/sandbox.h"
#include "tests/support/result_matchers.h"

namespace kestrune::platform {
namespace {

namespace fs = std::filesystem;

// Wine makes no junctions, so a plain folder is made to look like one: the walk must not enter it,
// and the removal of it as a link fails here since it still holds a file, where a junction would
// have gone and left its target.
TEST(RemoveTree, NeverEntersAReparsePoint) {
  const test::TempDir dir;
  const fs::path kept = dir.Write("tree/junction/kept", "precious");
  dir.Write("tree/sub/b", "2");
  const fs::path junction = dir / "tree/junction";
  const EntryAttributes marked = [&](const fs::path& path, DWORD attributes) {
    return path == junction ? attributes | FILE_ATTRIBUTE_REPARSE_POINT : attributes;
  };
  EXPECT_FALSE(RemoveTree(dir / "tree", marked));
  EXPECT_FALSE(RemoveTree(junction, marked));
  EXPECT_TRUE(fs::exists(kept));
  // Unmarked, the same folder goes whole.
  ASSERT_OK(RemoveTree(dir / "tree", [](const fs::path&, DWORD attributes) { return attributes; }));
  EXPECT_FALSE(fs::exists(dir / "tree"));
}

// Between the look at what an entry is and the walk into it, a user who may write in the tree could
// put a junction in its place, and have the walk empty what that leads to. Wine makes no junctions,
// so a folder from outside the tree that is moved in at that moment stands for one: the walk must
// hold the entry so that nothing takes its place, and leave that folder whole.
TEST(RemoveTree, WalksNoEntryThatWasPutInPlaceOfTheOneItLookedAt) {
  const test::TempDir dir;
  dir.Write("tree/sub/b", "2");
  const fs::path kept = dir.Write("outside/kept", "precious");
  const fs::path sub = dir / "tree/sub";
  bool swapped = false;
  const EntryAttributes swapping = [&](const fs::path& path, DWORD attributes) {
    if (path == sub && !swapped) {
      std::error_code ignored;
      fs::rename(sub, dir / "moved", ignored);
      fs::rename(dir / "outside", sub, ignored);
      swapped = true;
    }
    return attributes;
  };
  EXPECT_OK(RemoveTree(dir / "tree", swapping));
  ASSERT_TRUE(swapped);
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_FALSE(fs::exists(dir / "tree"));
}

}  // namespace
}  // namespace kestrune::platform
