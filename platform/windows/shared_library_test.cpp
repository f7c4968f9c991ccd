#include "platform/shared_library.h"

#include "platform/windows/system_headers.h"
#include "tests/support/mains/sandbox.h"
#include "tests/support/result_matchers.h"

namespace kestrune::platform {
namespace {

using test::Must;

TEST(SharedLibrary, ComesFromTheSystemOrTheProgramsFolderOnly) {
  void* const kernel = Must(OpenLibrary("kernel32.dll"));
  EXPECT_TRUE(FindInLibrary(kernel, "GetTickCount64"));
  EXPECT_FALSE(FindInLibrary(kernel, "NoSuchFunction"));

  // A file planted in the working folder is not even tried: it would fail as no program at all.
  const test::TempDir dir;
  dir.Write("kestrune-planted.dll", "not a library");
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  SetLastError(0);
  EXPECT_FALSE(OpenLibrary("kestrune-planted.dll"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  EXPECT_FALSE(OpenLibrary((dir / "kestrune-planted.dll").string())) << "no paths";
  std::filesystem::current_path(before);
}

}  // namespace
}  // namespace kestrune::platform
