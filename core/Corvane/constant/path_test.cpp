/*
 * Checks how EnginePaths picks its home folder, finds the data files in it, and tells which paths
 * lie inside the folders it may use. The tests work on temporary folders and steer the object
 * through environment variables, which belong to the whole process. So the variables are set
 * before the object under test is built, and taken back when the test ends. Expected paths are
 * built from the temporary folder, so they hold on systems with either separator.
 */
#include "core/Corvane/constant/path.h"

#include <cstdlib>

#include "base/scope_exit.h"
#include "core/Corvane/constant/identity.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "tests/support/folder_of_any_name.h"
#include "tests/support/mains/sandbox.h"
#include "tests/support/result_matchers.h"

namespace kestrune {
namespace {

class PathTest : public testing::Test {
 protected:
  // Runs after a failed assertion too, so neither variable reaches the next test. Both are
  // removed, not put back to an earlier value.
  void TearDown() override {
    platform::UnsetEnvironment("SAFE_PATHS");
    platform::UnsetEnvironment("SKIP_SAFE_PATH_CHECK");
  }
};

TEST_F(PathTest, OnlyTheHomeAndTheListedFoldersAreSafe) {
  // Absolute, and the list parted, as on the system where the test runs.
  const test::TempDir root;
  const auto at = [&](const char* path) { return (root / path).string(); };
  const char* parting = std::filesystem::path::preferred_separator == '/' ? ":" : ";";
  // The list is untidy on purpose: a space in front, a slash and a space behind the first folder,
  // and two separators in a row. The message checked below shows what must remain: two entries,
  // the first still with its slash, and no empty one.
  platform::SetEnvironment(
      "SAFE_PATHS", fmt::format(" {}/ {}{}{}", at("srv/rules"), parting, parting, at("opt/geo")));
  // Only "true" turns the check off, as the end of this test shows; with "yes" the refusals below
  // must still happen.
  platform::SetEnvironment("SKIP_SAFE_PATH_CHECK", "yes");
  EnginePaths paths;
  paths.SetHomeDir(at("data/home"));
  // Relative names count from the home: "a/../b" comes out as data/home/b, and "..b" is a plain
  // name that merely begins with dots.
  for (const std::string& path : {std::string("a/b.yaml"), std::string("a/../b"),
                                  std::string("..b"), at("data/home/c"), at("srv/rules/d")}) {
    EXPECT_TRUE(paths.IsSafePath(path)) << path;
  }
  // Here "a/../../b" climbs to data/b. data/home2 shares its first letters with the home but is
  // another folder, and opt is the parent of a listed folder, not listed itself.
  for (const std::string& path : {std::string("../a"), std::string("a/../../b"), at("data/home2"),
                                  at("data/home/../x"), at("opt")}) {
    EXPECT_FALSE(paths.IsSafePath(path)) << path;
  }
  // The std::string keeps the bytes behind the NUL, while a C string would end at /etc/passwd.
  EXPECT_FALSE(paths.IsSafePath(std::string("/etc/passwd") + '\0' + "/../../data/home/x"));
  // Where these name the system's devices in any folder, they are no files to keep there.
  for (const std::string& path :
       {std::string("CON"), std::string("a/nul.txt"), std::string("com1"), std::string("AUX/b"),
        at("srv/rules/LPT9.log"), std::string("b/lpt\u00b3.log"), std::string("COM0.yaml"),
        std::string("b/console.js")}) {
    // Each of these lies in the home or in srv/rules, so only a device name can be the reason for
    // a refusal. Comparing with NamesDevice lets one list serve every system.
    EXPECT_EQ(paths.IsSafePath(path), !platform::NamesDevice(path)) << path;
  }
  EXPECT_EQ(test::ErrorText(paths.ResolveSafe("../a")),
            fmt::format("path is not subpath of home directory or SAFE_PATHS: {} \n"
                        " allowed paths: [{} {}/ {}]",
                        (root / "data/a").lexically_normal().string(), at("data/home"),
                        at("srv/rules"), at("opt/geo")));

  platform::SetEnvironment("SKIP_SAFE_PATH_CHECK", "true");
  EXPECT_TRUE(EnginePaths().IsSafePath("/etc/passwd"));
}

TEST_F(PathTest, FilesAreFoundUnderAnyAcceptedName) {
  const test::TempDir home;
  EnginePaths paths;
  paths.SetHomeDir(home.path().string());
  // With no file there yet, the default name is the answer. Files written afterwards are found by
  // the same object, whatever the case of their letters.
  EXPECT_EQ(paths.MMDB(), home / "geoip.mmdb");
  home.Write("country.MMDB", "");
  home.Write("GEOIP.dat", "");
  // Writing a file below geosite.dat makes that name a folder, so GeoSite must pass it over and
  // give its default name.
  home.Write("geosite.dat/a folder does not count", "");
  EXPECT_EQ(paths.MMDB(), home / "country.MMDB");
  EXPECT_EQ(paths.GeoIP(), home / "GEOIP.dat");
  EXPECT_EQ(paths.GeoSite(), home / "GeoSite.dat");
  EXPECT_EQ(paths.GetPathByHash("rules", ""), home / "rules/d41d8cd98f00b204e9800998ecf8427e");
  paths.SetHomeDir((home / "missing").string());
  EXPECT_EQ(paths.ASN(), "");
}

TEST_F(PathTest, AHomeNamedBeyondAsciiIsTheFolderOfThatName) {
  const test::TempDir root;
  const std::filesystem::path home = root.path() / test::kFolderOfAnyName;
  ASSERT_OK(platform::WriteFile(home / "geoip.DAT", ""));
  EnginePaths paths;
  paths.SetHomeDir(home.string());
  // The results are text, so PathOfText turns them into paths before they are compared with paths.
  EXPECT_EQ(platform::PathOfText(paths.Config()), home / "config.yaml");
  EXPECT_EQ(platform::PathOfText(paths.Resolve("rules/./a.yaml")), home / "rules" / "a.yaml");
  EXPECT_EQ(platform::PathOfText(paths.GeoIP()), home / "geoip.DAT");
  EXPECT_TRUE(paths.IsSafePath((home / "rules" / "a.yaml").string()));
  EXPECT_FALSE(paths.IsSafePath((root.path() / "a.yaml").string()));
}

// The user's own folder is often named so, and with it the folder of the settings.
TEST_F(PathTest, TheDefaultHomeLiesInTheUsersFolderNamedBeyondAscii) {
  const test::TempDir root;
  const std::filesystem::path user = root.path() / test::kFolderOfAnyName;
  const std::filesystem::path settings = root.path() / "settings" / test::kFolderOfAnyName;
  const std::vector<std::string> names = {"HOME", "USERPROFILE", "XDG_CONFIG_HOME"};
  // An empty optional stands for a variable that was not set, which differs from one set to the
  // empty text. The values are copied because a later change of the environment may invalidate
  // what getenv returned.
  std::vector<std::optional<std::string>> before;
  for (const std::string& name : names) {
    const char* value = std::getenv(name.c_str());
    before.push_back(value != nullptr ? std::optional<std::string>(value) : std::nullopt);
  }
  // Stands before the first change, so a failed ASSERT_OK, which leaves the test early, still
  // restores everything. Being declared after the two lists, it runs before they are destroyed.
  const ScopeExit restore([&] {
    for (size_t i = 0; i < names.size(); ++i) {
      if (before[i]) platform::SetEnvironment(names[i], *before[i]);
      if (!before[i]) platform::UnsetEnvironment(names[i]);
    }
  });
  platform::SetEnvironment("HOME", user.string());
  platform::SetEnvironment("USERPROFILE", user.string());
  platform::SetEnvironment("XDG_CONFIG_HOME", settings.string());
  // The settings' folder, unless the user's own has the home already.
  EXPECT_EQ(platform::PathOfText(EnginePaths().HomeDir()), settings / kEngineName);
  ASSERT_OK(platform::MakeFolders(user / ".config" / kEngineName));
  EXPECT_EQ(platform::PathOfText(EnginePaths().HomeDir()), user / ".config" / kEngineName);
}

}  // namespace
}  // namespace kestrune
