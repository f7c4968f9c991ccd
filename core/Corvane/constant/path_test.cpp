#include "core/Corvane/constant/path.h"

#include <cstdlib>

#include "platform/environment.h"
#include "tests/support/mains/sandbox.h"
#include "tests/support/result_matchers.h"

namespace kestrune {
namespace {

class PathTest : public testing::Test {
 protected:
  void TearDown() override {
    platform::UnsetEnvironment("SAFE_PATHS");
    platform::UnsetEnvironment("SKIP_SAFE_PATH_CHECK");
  }
};

TEST_F(PathTest, OnlyTheHomeAndTheListedFoldersAreSafe) {
  platform::SetEnvironment("SAFE_PATHS", " /srv/rules/ ::/opt/geo");
  platform::SetEnvironment("SKIP_SAFE_PATH_CHECK", "yes");
  EnginePaths paths;
  paths.SetHomeDir("/data/home");
  for (const char* path : {"a/b.yaml", "a/../b", "..b", "/data/home/c", "/srv/rules/d"}) {
    EXPECT_TRUE(paths.IsSafePath(path)) << path;
  }
  for (const char* path : {"../a", "a/../../b", "/data/home2", "/data/home/../x", "/opt"}) {
    EXPECT_FALSE(paths.IsSafePath(path)) << path;
  }
  EXPECT_FALSE(paths.IsSafePath(std::string("/etc/passwd") + '\0' + "/../../data/home/x"));
  EXPECT_EQ(test::ErrorText(paths.ResolveSafe("../a")),
            "path is not subpath of home directory or SAFE_PATHS: /data/a \n"
            " allowed paths: [/data/home /srv/rules/ /opt/geo]");

  platform::SetEnvironment("SKIP_SAFE_PATH_CHECK", "true");
  EXPECT_TRUE(EnginePaths().IsSafePath("/etc/passwd"));
}

TEST_F(PathTest, FilesAreFoundUnderAnyAcceptedName) {
  const test::TempDir home;
  EnginePaths paths;
  paths.SetHomeDir(home.path().string());
  EXPECT_EQ(paths.MMDB(), home / "geoip.mmdb");
  home.Write("country.MMDB", "");
  home.Write("GEOIP.dat", "");
  home.Write("geosite.dat/a folder does not count", "");
  EXPECT_EQ(paths.MMDB(), home / "country.MMDB");
  EXPECT_EQ(paths.GeoIP(), home / "GEOIP.dat");
  EXPECT_EQ(paths.GeoSite(), home / "GeoSite.dat");
  EXPECT_EQ(paths.GetPathByHash("rules", ""), home / "rules/d41d8cd98f00b204e9800998ecf8427e");
  paths.SetHomeDir((home / "missing").string());
  EXPECT_EQ(paths.ASN(), "");
}

}  // namespace
}  // namespace kestrune
