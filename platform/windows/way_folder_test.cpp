#include "platform/windows/way_folder.h"

#include "platform/files.h"
#include "platform/windows/system_headers.h"
#include "tests/support/mains/sandbox.h"
#include "tests/support/result_matchers.h"

namespace kestrune::platform {
namespace {

namespace fs = std::filesystem;
using test::Must;

// The way that a core of the system's account walks: what is missing is made owner-only, and while
// the way is held none of its folders can be moved away for another, as a user who put a junction
// in place of one would. Wine makes no junctions, and shows none through a handle, so the refusal
// of one is the played tree's to show.
TEST(WayFolder, HeldFoldersAreMadeOwnerOnlyAndStayInPlace) {
  const test::TempDir dir;
  const fs::path support = dir / "support", providers = support / "providers";
  ASSERT_OK(MakeFolders(support));
  const OpenTop top = [&] { return HoldWayFolder(support); };
  const Result<HeldWay> missing = HoldWay("S-1-5-18", top, {"providers"}, false);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kErrNotExist)) << missing.error().text();
  {
    const HeldWay way = Must(HoldWay("S-1-5-18", top, {"providers", "windows"}, true));
    ASSERT_EQ(way.size(), 3u);
    EXPECT_FALSE(way.back()->IsLink());
    for (const fs::path& made : {providers, providers / "windows"}) {
      EXPECT_TRUE(Must(IsOwnerOnly(made))) << made;
    }
    for (const fs::path& held : {support, providers, providers / "windows"}) {
      EXPECT_FALSE(MoveFileExW(held.c_str(), (dir / "moved").c_str(), 0)) << held;
    }
    // What the held folders hold is the routines' own to replace.
    ASSERT_OK(WriteFile(providers / "windows/list.yaml", "a"));
    ASSERT_OK(WriteFile(providers / "windows/list.yaml", "b"));
  }
  EXPECT_TRUE(MoveFileExW(providers.c_str(), (dir / "moved").c_str(), 0));
}

}  // namespace
}  // namespace kestrune::platform
