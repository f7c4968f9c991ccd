#include "platform/windows_text/system_account_access.h"

#include <gtest/gtest.h>

#include <map>
#include <tuple>

#include "tests/support/result_matchers.h"

namespace kestrune::platform {
namespace {

constexpr std::string_view kUser = "S-1-5-21-1-2-3-1001";
const IsUser kIsUser = [](std::string_view account) { return account == kUser; };

// A folder, a file and what they hold, as an earlier version made them for the user alone, gain
// the system's account beside him with the same inheritance; any other list is left as it is.
TEST(SystemAccountAccess, IsAddedToListsThatGrantTheUserAlone) {
  const IsUser is_user = [](std::string_view account) {
    return account == kUser || account == "LA";
  };
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      // Made protected by an earlier version: a folder, then a file.
      {"D:P(A;OICI;FA;;;S-1-5-21-1-2-3-1001)",
       "D:P(A;OICI;FA;;;S-1-5-21-1-2-3-1001)(A;OICI;FA;;;SY)"},
      {"D:P(A;;FA;;;S-1-5-21-1-2-3-1001)", "D:P(A;;FA;;;S-1-5-21-1-2-3-1001)(A;;FA;;;SY)"},
      // Inherited from such a folder, as a folder, then a file that another program made there.
      {"D:AI(A;OICIID;FA;;;S-1-5-21-1-2-3-1001)",
       "D:AI(A;OICIID;FA;;;S-1-5-21-1-2-3-1001)(A;OICIID;FA;;;SY)"},
      {"D:AI(A;ID;0x1f01ff;;;S-1-5-21-1-2-3-1001)",
       "D:AI(A;ID;0x1f01ff;;;S-1-5-21-1-2-3-1001)(A;ID;0x1f01ff;;;SY)"},
      // The user as the system names him, and his entries one after another.
      {"D:PAI(A;OICI;FA;;;LA)(A;OICIID;FR;;;LA)",
       "D:PAI(A;OICI;FA;;;LA)(A;OICI;FA;;;SY)(A;OICIID;FR;;;LA)(A;OICIID;FR;;;SY)"},
      // What this version makes, and lists of others.
      {"D:P(A;OICI;FA;;;S-1-5-21-1-2-3-1001)(A;OICI;FA;;;SY)", std::nullopt},
      {"D:AI(A;ID;FA;;;S-1-5-21-1-2-3-1001)(A;ID;FA;;;BA)", std::nullopt},
      {"D:P(D;;FA;;;WD)(A;;FA;;;S-1-5-21-1-2-3-1001)", std::nullopt},
      {"D:P(A;;FA;;;S-1-5-21-1-2-3-1002)", std::nullopt},
      {"D:P(OA;;FA;00000000-0000-0000-0000-000000000000;;S-1-5-21-1-2-3-1001)", std::nullopt},
      // None, an empty one, and text that is not a list.
      {"D:NO_ACCESS_CONTROL", std::nullopt},
      {"D:P", std::nullopt},
      {"", std::nullopt},
      {"O:SYD:P(A;;FA;;;S-1-5-21-1-2-3-1001)", std::nullopt},
      {"D:P(A;;FA;;;S-1-5-21-1-2-3-1001", std::nullopt},
      {"D:P(A;;FA;;;S-1-5-21-1-2-3-1001)x", std::nullopt},
      {"D:P(A;;FA;;;S-1-5-21-1-2-3-1001;(x))", std::nullopt},
  };
  for (const auto& [access, renewed] : cases) {
    EXPECT_EQ(WithSystemAccount(access, is_user), renewed) << access;
  }
}

// The core that the helper service starts runs as the system's account: what it makes in a folder
// that the app made for its user lets in that user beside the system, as the folder does, so that
// the app, and a core that it starts itself, may read and replace it. A process of any other
// account, and the system's in a folder of any other list, makes what it makes for its own user.
TEST(SystemAccountAccess, WhatTheSystemMakesInAUsersFolderIsMadeForThatUser) {
  constexpr std::string_view kSystem = "S-1-5-18";
  const std::string other = "S-1-5-21-1-2-3-1002";
  const std::tuple<std::string_view, std::string, std::string> cases[] = {
      // As MakeFolders makes it, as the system may show that, in either order, and as a folder in
      // such a one inherits it.
      {kSystem, "D:P(A;OICI;FA;;;S-1-5-21-1-2-3-1001)(A;OICI;FA;;;SY)", std::string(kUser)},
      {kSystem, "D:PAI(A;OICI;FA;;;S-1-5-21-1-2-3-1001)(A;OICI;FA;;;SY)", std::string(kUser)},
      {kSystem, "D:AI(A;OICIID;FA;;;S-1-5-21-1-2-3-1001)(A;OICIID;FA;;;SY)", std::string(kUser)},
      {kSystem, "D:P(A;OICI;FA;;;LA)(A;OICI;FA;;;SY)", "LA"},
      {kSystem, "D:(A;OICI;FA;;;SY)(A;OICIID;FA;;;S-1-5-21-1-2-3-1001)", std::string(kUser)},
      // A user's process, even in a folder made for another.
      {kUser, "D:P(A;OICI;FA;;;" + other + ")(A;OICI;FA;;;SY)", std::string(kUser)},
      // Lists that this version does not make for a folder: of an earlier version, of a file, of
      // the system's alone, with others let in, with less granted, none, or none that is read.
      {kSystem, "D:P(A;OICI;FA;;;S-1-5-21-1-2-3-1001)", std::string(kSystem)},
      {kSystem, "D:P(A;;FA;;;S-1-5-21-1-2-3-1001)(A;;FA;;;SY)", std::string(kSystem)},
      {kSystem, "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;SY)", std::string(kSystem)},
      {kSystem, "D:AI(A;OICIID;FA;;;S-1-5-21-1-2-3-1001)(A;OICIID;FA;;;SY)(A;OICIID;FR;;;BU)",
       std::string(kSystem)},
      {kSystem, "D:P(A;OICI;FR;;;S-1-5-21-1-2-3-1001)(A;OICI;FA;;;SY)", std::string(kSystem)},
      {kSystem, "D:P(A;OICIIO;FA;;;S-1-5-21-1-2-3-1001)(A;OICI;FA;;;SY)", std::string(kSystem)},
      {kSystem, "D:NO_ACCESS_CONTROL", std::string(kSystem)},
      {kSystem, "", std::string(kSystem)},
  };
  for (const auto& [own, access, account] : cases) {
    EXPECT_EQ(OwnerOnlyAccount(own, access), account) << own << " " << access;
  }
}

// The core that the helper service starts as the system's account takes as its home only a folder
// that was made for the user of the app that names it, as the app makes its support folder, or
// renews it from an earlier version; whatever else the app names is refused, and a user's own core
// takes any folder.
TEST(SystemAccountAccess, TheSystemTakesAsItsHomeOnlyAFolderMadeForTheAppsUser) {
  constexpr std::string_view kSystem = "S-1-5-18";
  const IsUser is_app_user = [](std::string_view account) {
    return account == kUser || account == "LA";
  };
  const std::string earlier = "D:P(A;OICI;FA;;;S-1-5-21-1-2-3-1001)";
  const std::string system32 =
      "D:PAI(A;;FA;;;S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464)"
      "(A;CIIO;GA;;;S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464)"
      "(A;;0x1301bf;;;SY)(A;OICIIO;GA;;;SY)(A;;0x1301bf;;;BA)(A;OICIIO;GA;;;BA)"
      "(A;;0x1200a9;;;BU)(A;OICIIO;GXGR;;;BU)(A;OICIIO;GA;;;CO)";
  const std::tuple<std::string_view, std::string, bool> cases[] = {
      // The user's support folder as this version makes it, as the system may show that, as the
      // app renews one of an earlier version, and as a folder made in such a one inherits it.
      {kSystem, "D:P(A;OICI;FA;;;S-1-5-21-1-2-3-1001)(A;OICI;FA;;;SY)", true},
      {kSystem, "D:PAI(A;OICI;FA;;;S-1-5-21-1-2-3-1001)(A;OICI;FA;;;SY)", true},
      {kSystem, WithSystemAccount(earlier, is_app_user).value_or(""), true},
      {kSystem, "D:AI(A;OICIID;FA;;;S-1-5-21-1-2-3-1001)(A;OICIID;FA;;;SY)", true},
      {kSystem, "D:P(A;OICI;FA;;;LA)(A;OICI;FA;;;SY)", true},
      // System32, another user's support folder, a folder of the user's that inherits the lists of
      // his profile, one of an earlier version not yet renewed, the system's own, and none.
      {kSystem, system32, false},
      {kSystem, "D:P(A;OICI;FA;;;S-1-5-21-1-2-3-1002)(A;OICI;FA;;;SY)", false},
      {kSystem, "D:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIID;FA;;;S-1-5-21-1-2-3-1001)",
       false},
      {kSystem, earlier, false},
      {kSystem, "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;SY)", false},
      {kSystem, "D:NO_ACCESS_CONTROL", false},
      {kSystem, "", false},
      // A user's own core, wherever the app points it.
      {kUser, system32, true},
      {kUser, "D:P(A;OICI;FA;;;S-1-5-21-1-2-3-1002)(A;OICI;FA;;;SY)", true},
  };
  for (const auto& [own, access, taken] : cases) {
    const Status status = TakesHome(own, access, is_app_user);
    EXPECT_EQ(static_cast<bool>(status), taken) << own << " " << access;
    EXPECT_TRUE(status || status.error().Is(kErrNotTheAppsHome)) << access;
  }
}

// A tree of entries as the file system would hold them, which notes each list that is set.
struct Node {
  std::string access;
  bool folder = false;
  bool link = false;
  bool refused = false;  // its list is not the user's to change, or it has gone
  bool fails = false;    // setting its list fails
  std::map<std::string, Node> held;
};

class Entry final : public AccessEntry {
 public:
  Entry(Node& node, std::string path, std::vector<std::string>& set)
      : node_(node), path_(std::move(path)), set_(set) {}
  bool IsLink() const override { return node_.link; }
  bool IsFolder() const override { return node_.folder; }
  std::optional<std::string> Access() override { return node_.access; }
  Status SetAccess(const std::string& access) override {
    if (node_.fails) return Fail("access is denied");
    node_.access = access;
    set_.push_back(path_);
    return {};
  }
  Result<std::vector<std::string>> Names() override {
    std::vector<std::string> names;
    for (const auto& [name, node] : node_.held) names.push_back(name);
    return names;
  }
  Result<std::unique_ptr<AccessEntry>> Open(const std::string& name) override {
    Node& node = node_.held.at(name);
    if (node.refused) return nullptr;
    return std::make_unique<Entry>(node, path_ + "/" + name, set_);
  }

 private:
  Node& node_;
  const std::string path_;
  std::vector<std::string>& set_;
};

std::string Own(std::string_view flags) { return fmt::format("(A;{};FA;;;{})", flags, kUser); }
std::string System(std::string_view flags) { return fmt::format("(A;{};FA;;;SY)", flags); }

// A support folder of an earlier version, with what it and other programs made in it.
Node EarlierSupportFolder() {
  Node file{.access = "D:P" + Own("")};
  Node inherited{.access = "D:AI" + Own("ID")};
  Node folder{.access = "D:P" + Own("OICI"), .folder = true};
  folder.held["config.yaml"] = file;
  folder.held["cache.db"] = inherited;
  folder.held["shared"] = {.access = "D:AI" + Own("ID") + "(A;ID;FR;;;BA)"};
  folder.held["gone"] = {.access = "D:P" + Own(""), .refused = true};
  Node profiles{.access = "D:AI" + Own("OICIID"), .folder = true};
  profiles.held["1.yaml"] = inherited;
  folder.held["profiles"] = profiles;
  Node junction{.access = "D:P" + Own("OICI"), .folder = true, .link = true};
  junction.held["elsewhere"] = file;
  folder.held["junction"] = junction;
  return folder;
}

// All in it that granted the user alone grants the system too, with the folder itself last; nothing
// behind a junction is touched, nor the junction, nor a list that grants others.
TEST(SystemAccountAccess, AFolderOfAnEarlierVersionIsRenewedWithItselfLast) {
  Node folder = EarlierSupportFolder();
  std::vector<std::string> set;
  Entry root(folder, "support", set);
  ASSERT_OK(GrantSystemAccount(root, kIsUser));
  EXPECT_EQ(set,
            (std::vector<std::string>{"support/cache.db", "support/config.yaml",
                                      "support/profiles/1.yaml", "support/profiles", "support"}));
  EXPECT_EQ(folder.access, "D:P" + Own("OICI") + System("OICI"));
  EXPECT_EQ(folder.held["config.yaml"].access, "D:P" + Own("") + System(""));
  EXPECT_EQ(folder.held["cache.db"].access, "D:AI" + Own("ID") + System("ID"));
  EXPECT_EQ(folder.held["profiles"].access, "D:AI" + Own("OICIID") + System("OICIID"));
  EXPECT_EQ(folder.held["profiles"].held["1.yaml"].access, "D:AI" + Own("ID") + System("ID"));
  EXPECT_EQ(folder.held["junction"].access, "D:P" + Own("OICI"));
  EXPECT_EQ(folder.held["junction"].held["elsewhere"].access, "D:P" + Own(""));
  EXPECT_EQ(folder.held["shared"].access, "D:AI" + Own("ID") + "(A;ID;FR;;;BA)");

  // Renewed, it is not walked again.
  folder.held["later"] = {.access = "D:P" + Own("")};
  set.clear();
  ASSERT_OK(GrantSystemAccount(root, kIsUser));
  EXPECT_TRUE(set.empty());
}

// What fails leaves the folder as it was, so that the next start walks it again; a junction that
// stands for the folder itself is not entered.
TEST(SystemAccountAccess, AFolderIsRenewedOnlyOnceAllThatItHoldsIs) {
  Node folder = EarlierSupportFolder();
  folder.held["profiles"].held["1.yaml"].fails = true;
  std::vector<std::string> set;
  Entry root(folder, "support", set);
  EXPECT_FALSE(GrantSystemAccount(root, kIsUser));
  EXPECT_EQ(folder.access, "D:P" + Own("OICI"));
  EXPECT_EQ(folder.held["profiles"].access, "D:AI" + Own("OICIID"));

  folder.held["profiles"].held["1.yaml"].fails = false;
  ASSERT_OK(GrantSystemAccount(root, kIsUser));
  EXPECT_EQ(folder.access, "D:P" + Own("OICI") + System("OICI"));

  Node junction = EarlierSupportFolder();
  junction.link = true;
  set.clear();
  Entry linked(junction, "support", set);
  ASSERT_OK(GrantSystemAccount(linked, kIsUser));
  EXPECT_TRUE(set.empty());
}

}  // namespace
}  // namespace kestrune::platform
