#include "platform/wintun_library.h"

#include <gtest/gtest.h>

#include "tests/support/mains/sandbox.h"

namespace kestrune::platform {
namespace {

TEST(WintunLibrary, IsTakenFromTheProgramsFolderOnly) {
  const test::TempDir folder;
  EXPECT_EQ(WintunLibraryPath(folder.path()).error().text(),
            "wintun.dll not found beside the program");
  // A folder of that name is no library, and one further down is not beside the program.
  std::filesystem::create_directory(folder / "wintun.dll");
  folder.Write("lib/wintun.dll", "MZ");
  EXPECT_FALSE(WintunLibraryPath(folder.path()));
  const test::TempDir other;
  other.Write("wintun.dll", "MZ");
  EXPECT_EQ(WintunLibraryPath(other.path()).value(), other / "wintun.dll");
}

}  // namespace
}  // namespace kestrune::platform
