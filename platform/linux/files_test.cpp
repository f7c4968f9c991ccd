#include "platform/files.h"

#include "tests/support/mains/sandbox.h"
#include "tests/support/result_matchers.h"

namespace kestrune::platform {
namespace {

namespace fs = std::filesystem;

// A link in the folder, or the link itself, goes; the folder that it leads to stays whole.
TEST(Files, RemovingLeavesWhatALinkLeadsTo) {
  const test::TempDir dir;
  const fs::path kept = dir.Write("elsewhere/kept", "precious");
  dir.Write("tree/a", "1");
  fs::create_directory_symlink(dir / "elsewhere", dir / "tree/link");
  fs::create_directory_symlink(dir / "elsewhere", dir / "link");
  ASSERT_OK(RemoveAll(dir / "tree"));
  ASSERT_OK(RemoveAll(dir / "link"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "tree")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "link")));
  EXPECT_TRUE(fs::exists(kept));
}

}  // namespace
}  // namespace kestrune::platform
