/*
 * Runs the file routines on real files in temporary folders and checks what they leave on the
 * disk: content, owner-only access, and no remains of a failed write. The device names are checked
 * as plain text, and the random helpers are tested at the end. Most tests set up state with one
 * routine and read it back with another, so a fault in ReadFile or IsOwnerOnly would show in
 * several of them.
 */
#include "platform/files.h"

#include <fstream>

#include "platform/random.h"
#include "platform/windows_text/device_names.h"
#include "tests/support/mains/sandbox.h"
#include "tests/support/result_matchers.h"

namespace kestrune::platform {
namespace {

namespace fs = std::filesystem;
using test::FailedWith;
using test::Must;

TEST(Files, AreReplacedWholeAndKeptFromOthers) {
  const test::TempDir dir;
  const fs::path path = dir / "new/folder/file";
  ASSERT_OK(WriteFile(path, "a long first version"));
  // Opens the file to everyone, so that the check below fails if the second write keeps the old
  // file's permissions.
  fs::permissions(path, fs::perms::all);
  ASSERT_OK(WriteFile(path, "second"));
  EXPECT_EQ(Must(ReadFile(path)), "second");
  for (const fs::path& made : {path, path.parent_path(), dir / "new"}) {
    EXPECT_TRUE(Must(IsOwnerOnly(made))) << made;
  }
}

TEST(Files, AnEmptyFileIsMadeOwnerOnlyAndNeverReplacesOne) {
  const test::TempDir dir;
  const fs::path path = dir / "new/file";
  ASSERT_OK(CreateEmptyFile(path));
  EXPECT_EQ(Must(ReadFile(path)), "");
  for (const fs::path& made : {path, path.parent_path()}) {
    EXPECT_TRUE(Must(IsOwnerOnly(made))) << made;
  }
  ASSERT_OK(WriteFile(path, "kept"));
  ASSERT_OK(CreateEmptyFile(path));
  EXPECT_EQ(Must(ReadFile(path)), "kept");
  // `path` is a file by now, so no folder can be made in its place and the call has to fail.
  EXPECT_FALSE(CreateEmptyFile(path / "below"));
}

// A folder that this version made, and what it holds, stays as it is.
TEST(Files, RenewingTheAccessOfAFolderOfThisVersionKeepsItOwnerOnly) {
  const test::TempDir dir;
  const fs::path folder = dir / "support";
  ASSERT_OK(WriteFile(folder / "config.yaml", "mode: rule"));
  ASSERT_OK(CreateEmptyFile(folder / "profiles/1.yaml"));
  ASSERT_OK(RenewOwnerOnlyAccess(folder));
  for (const fs::path& made :
       {folder, folder / "config.yaml", folder / "profiles", folder / "profiles/1.yaml"}) {
    EXPECT_TRUE(Must(IsOwnerOnly(made))) << made;
  }
  EXPECT_EQ(Must(ReadFile(folder / "config.yaml")), "mode: rule");
}

// On Windows these name a device in any folder; elsewhere they are files like any other.
TEST(Files, TheNamesOfWindowsDevicesAreDevicesOnlyThere) {
#ifdef _WIN32
  constexpr bool kWindows = true;
#else
  constexpr bool kWindows = false;
#endif
  const std::pair<std::string_view, bool> cases[] = {
      {"COM1.js", true},
      {"con", true},
      {"Nul .txt", true},
      {"lpt9", true},
      {"aux.tar.gz", true},
      {"sub/PRN.yaml", true},
      {"CONIN$", true},
      {"conout$.log", true},
      {"C:\\app\\COM\u00b2\\x.js", true},
      {"a/con/b.yaml", true},
      {"COM0", true},
      {"lpt0.txt", true},
      {"COM10", false},
      {"console.js", false},
      {"LPT", false},
      {"a.con", false},
      {"COM\u00b9\u00b2", false},
      {"", false},
      {"rules/proxy.yaml", false},
  };
  for (const auto& [path, device] : cases) {
    // NamesWindowsDevice gives the same answer on every system, so the whole table is tested
    // everywhere; NamesDevice may say yes only on Windows.
    EXPECT_EQ(NamesWindowsDevice(path), device) << path;
    EXPECT_EQ(NamesDevice(path), kWindows && device) << path;
  }
}

TEST(Files, AFailedWriteLeavesNothingBehind) {
  const test::TempDir dir;
  dir.Write("taken/file", "old");
  // The first write fails because its target is a folder, the second because a file stands where a
  // folder is needed.
  EXPECT_FALSE(WriteFile(dir / "taken", "new"));
  EXPECT_FALSE(WriteFile(dir / "taken/file/below", "new"));
  // The two entries are "taken" and "taken/file"; a temporary file left by either write would make
  // it three.
  EXPECT_EQ(std::distance(fs::recursive_directory_iterator(dir.path()), {}), 2);
  EXPECT_EQ(Must(ReadFile(dir / "taken/file")), "old");
}

TEST(Files, ReadingIsBounded) {
  const test::TempDir dir;
  const fs::path path = dir.Write("file", "12345");
  // The limit itself is allowed: five bytes pass with a limit of 5 and fail with 4.
  EXPECT_EQ(Must(ReadFile(path, 5)), "12345");
  EXPECT_TRUE(FailedWith(ReadFile(path, 4), kErrFileTooLarge));
  EXPECT_TRUE(FailedWith(ReadFile(dir / "missing"), kErrNotExist));
}

TEST(Files, TheCreationMaskIsWhatTheSystemTakesFromAnOrdinaryNewFile) {
  const test::TempDir dir;
  std::ofstream(dir / "made") << "asks for reading and writing by all";
  const fs::perms asked = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                          fs::perms::group_write | fs::perms::others_read | fs::perms::others_write;
  // With a mask of 022, for example, the 0666 asked for becomes 0644.
  EXPECT_EQ(static_cast<int>(fs::status(dir / "made").permissions()),
            static_cast<int>(asked & ~CreationMask()));
}

TEST(Files, RemovingTakesAWholeFolderOrOneFile) {
  const test::TempDir dir;
  dir.Write("tree/a", "1");
  dir.Write("tree/sub/deeper/b", "2");
  const fs::path file = dir.Write("file", "3");
  ASSERT_OK(RemoveAll(dir / "tree"));
  ASSERT_OK(RemoveAll(file));
  EXPECT_TRUE(fs::is_empty(dir.path()));
  EXPECT_OK(RemoveAll(dir / "missing"));
}

TEST(Random, RangesIncludeBothEndsAndNothingElse) {
  std::set<int64_t> seen;
  // With five possible values, an even draw misses a given one in 1000 turns with a chance of 0.8
  // to the power of 1000, so the test does not fail by luck.
  for (int i = 0; i < 1000; ++i) seen.insert(RandomBetween(-2, 2));
  EXPECT_THAT(seen, testing::ElementsAre(-2, -1, 0, 1, 2));
  // A range given the wrong way round yields its first argument.
  EXPECT_EQ(RandomBetween(3, 1), 3);
  // The full range holds 2^64 values, a count that wraps to 0 in 64 bits, so this covers the case
  // where a width computed as high - low + 1 breaks down. Two equal draws are too unlikely to
  // matter.
  EXPECT_NE(RandomBetween(INT64_MIN, INT64_MAX), RandomBetween(INT64_MIN, INT64_MAX));
  EXPECT_NE(RandomArray<16>(), RandomArray<16>());
}

}  // namespace
}  // namespace kestrune::platform
