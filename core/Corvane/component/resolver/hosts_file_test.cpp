#include "core/Corvane/component/resolver/hosts_file.h"

#include <gtest/gtest.h>

#include "tests/support/mains/sandbox.h"

namespace kestrune::resolver {
namespace {

namespace fs = std::filesystem;

const std::vector<IpAddr> kListed{IpAddr::V4(192, 0, 2, 1)};

TEST(HostsFile, TakesTheNamesOfEachChangeAndNoneOnceTheFileHasGone) {
  const test::TempDir folder;
  HostsFile file(folder.Write("hosts", "192.0.2.1 a.example  B.Example. # c.example\n"), {});
  EXPECT_EQ(file.Find("a.example"), kListed);
  EXPECT_EQ(file.Find("b.example"), kListed);
  EXPECT_TRUE(file.Find("c.example").empty());

  const fs::path path = folder.Write("hosts", "192.0.2.1 c.example\n");
  fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(1));
  EXPECT_TRUE(file.Find("a.example").empty());
  EXPECT_EQ(file.Find("c.example"), kListed);
  fs::remove(path);
  EXPECT_TRUE(file.Find("c.example").empty());
}

// A folder in the file's place stands for a file that can't be read for a moment, as one that
// another program holds open on Windows. Its names stay meanwhile, and a read that failed is tried
// again, also when the file that comes back bears the time of the moment that it failed.
TEST(HostsFile, AFileThatCouldNotBeReadKeepsItsNamesAndIsReadAgain) {
  const test::TempDir folder;
  const fs::file_time_type earlier = fs::file_time_type::clock::now() - std::chrono::hours(1);
  const fs::path path = folder.Write("hosts", "192.0.2.1 a.example\n");
  fs::last_write_time(path, earlier);
  HostsFile file(path, {});
  EXPECT_EQ(file.Find("a.example"), kListed);

  fs::remove(path);
  fs::create_directory(path);
  const fs::file_time_type unreadable = fs::last_write_time(path);
  EXPECT_EQ(file.Find("a.example"), kListed);

  fs::remove(path);
  folder.Write("hosts", "192.0.2.1 a.example\n192.0.2.1 b.example\n");
  fs::last_write_time(path, unreadable);
  EXPECT_EQ(file.Find("a.example"), kListed);
  EXPECT_EQ(file.Find("b.example"), kListed);
}

}  // namespace
}  // namespace kestrune::resolver
