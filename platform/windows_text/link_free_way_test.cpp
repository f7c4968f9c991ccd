#include "platform/windows_text/link_free_way.h"

#include <gtest/gtest.h>

#include <map>

#include "tests/support/result_matchers.h"

namespace kestrune::platform {
namespace {

constexpr std::string_view kSystem = "S-1-5-18";
constexpr std::string_view kUser = "S-1-5-21-1-2-3-1001";

// A folder of a played tree, which notes each entry that is held and each that is made.
struct Node {
  bool link = false;
  std::map<std::string, Node> held;
};

struct Notes {
  std::vector<std::string> opened;
  std::vector<std::string> made;
};

class Entry final : public WayEntry {
 public:
  Entry(Node& node, std::string path, Notes& notes)
      : node_(node), path_(std::move(path)), notes_(notes) {
    notes_.opened.push_back(path_);
  }
  bool IsLink() const override { return node_.link; }
  Result<std::unique_ptr<WayEntry>> Open(const std::string& name, bool make) override {
    auto found = node_.held.find(name);
    if (found == node_.held.end()) {
      if (!make) return Fail(kErrNotExist);
      found = node_.held.emplace(name, Node{}).first;
      notes_.made.push_back(path_ + "/" + name);
    }
    return std::make_unique<Entry>(found->second, path_ + "/" + name, notes_);
  }
  std::string Path() const override { return path_; }

 private:
  Node& node_;
  const std::string path_;
  Notes& notes_;
};

// A support folder whose user put a junction in place of the providers folder, one in place of a
// folder deeper down, and one as the whole of the dashboard's folder.
Node PlantedSupportFolder() {
  Node support;
  support.held["providers"] = {.link = true, .held = {{"windows", {}}}};
  support.held["ruleset"] = {.held = {{"nested", {.link = true}}, {"plain", {}}}};
  support.held["ui"] = {.link = true};
  return support;
}

// The system's account holds each folder from the support folder down and refuses the first that
// is a link, entering none; a user's own process opens nothing there and follows its links.
TEST(LinkFreeWay, TheSystemsAccountRefusesALinkAnywhereOnTheWay) {
  struct Case {
    std::string_view own;
    bool top_is_link;
    std::vector<std::string> names;
    bool make;
    bool refused;
    std::vector<std::string> opened;
    std::vector<std::string> made = {};
  };
  const Case cases[] = {
      // A link as the folder, deeper down, as the folder of a file that is read, and as the
      // support folder itself.
      {kSystem, false, {"providers"}, false, true, {"support", "support/providers"}},
      {kSystem,
       false,
       {"ruleset", "nested", "x"},
       true,
       true,
       {"support", "support/ruleset", "support/ruleset/nested"}},
      {kSystem, false, {"ui"}, false, true, {"support", "support/ui"}},
      {kSystem, true, {"ruleset"}, false, true, {"support"}},
      // A plain tree is held whole, and what is missing of it is made and held in turn.
      {kSystem,
       false,
       {"ruleset", "plain"},
       false,
       false,
       {"support", "support/ruleset", "support/ruleset/plain"}},
      {kSystem,
       false,
       {"ruleset", "plain", "new"},
       true,
       false,
       {"support", "support/ruleset", "support/ruleset/plain", "support/ruleset/plain/new"},
       {"support/ruleset/plain/new"}},
      {kSystem, false, {}, false, false, {"support"}},
      // A user's own process follows his own links.
      {kUser, true, {"providers"}, true, false, {}},
  };
  for (const Case& c : cases) {
    Node support = PlantedSupportFolder();
    support.link = c.top_is_link;
    Notes notes;
    const OpenTop top = [&]() -> Result<std::unique_ptr<WayEntry>> {
      return std::make_unique<Entry>(support, "support", notes);
    };
    const Result<HeldWay> way = HoldWay(c.own, top, c.names, c.make);
    std::string label(c.own);
    for (const std::string& name : c.names) label += " " + name;
    EXPECT_EQ(!way, c.refused) << label;
    if (way) {
      EXPECT_EQ(way->size(), c.opened.size()) << label;
    } else {
      EXPECT_TRUE(way.error().Is(kErrLinkOnTheWay)) << label << ": " << way.error().text();
      EXPECT_EQ(way.error().text(),
                fmt::format("open {}: {}", c.opened.back(), Error(kErrLinkOnTheWay).text()))
          << label;
    }
    EXPECT_EQ(notes.opened, c.opened) << label;
    EXPECT_EQ(notes.made, c.made) << label;
  }
}

}  // namespace
}  // namespace kestrune::platform
