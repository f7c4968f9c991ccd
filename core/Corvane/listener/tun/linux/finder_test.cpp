#include "core/Corvane/listener/tun/finder.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "tests/support/netns/netns.h"
#include "tests/support/result_matchers.h"

namespace kestrune::tun {
namespace {

using test::Must;

// In a namespace of the test's own, entered before anything reads the interfaces, so that the
// threads that read them are born there too.
TEST(DefaultInterfaceFinder, LooksUpTheCacheAndReadsItAgainForInterfacesItHasNotSeen) {
  const test::Namespace ns("tunfind");
  const test::InNamespace inside(ns);
  const DefaultInterfaceFinder& finder = kDefaultInterfaceFinder;

  const std::vector<iface::Interface> listed = finder.Interfaces();
  ASSERT_EQ(listed.size(), 1u);
  const iface::Interface& lo = listed[0];
  EXPECT_EQ(Must(finder.ByName("lo")).index, lo.index);
  EXPECT_EQ(Must(finder.ByIndex(lo.index)).name, "lo");
  EXPECT_EQ(Must(finder.ByAddr(IpAddr::V4(127, 0, 0, 1))).name, "lo");
  EXPECT_TRUE(test::FailedWith(finder.ByName("kt0"), iface::kErrIfaceNotFound));
  EXPECT_TRUE(test::FailedWith(finder.ByIndex(9999), iface::kErrIfaceNotFound));

  // Interfaces that appear after the cache was filled, while it is still fresh.
  const auto add_pair = [&](const std::string& a, const std::string& b) {
    ns.Ip({"link", "add", a, "type", "veth", "peer", "name", b});
    return std::stoi(std::string(Trim(Must(ns.Exec({"cat", "/sys/class/net/" + b + "/ifindex"})))));
  };
  add_pair("kt0", "kt1");
  ns.Ip({"address", "add", "10.9.8.7/24", "dev", "kt0"});
  EXPECT_TRUE(test::FailedWith(finder.ByAddr(IpAddr::V4(10, 9, 8, 7)), iface::kErrIfaceNotFound));
  EXPECT_EQ(Must(finder.ByName("kt0")).name, "kt0");
  EXPECT_EQ(Must(finder.ByAddr(IpAddr::V4(10, 9, 8, 7))).name, "kt0");

  const int index = add_pair("kt2", "kt3");
  EXPECT_EQ(Must(finder.ByIndex(index)).name, "kt3");
  EXPECT_EQ(finder.Interfaces().size(), 5u);

  ns.Ip({"link", "del", "kt2"});
  ASSERT_OK(finder.Update());
  EXPECT_EQ(finder.Interfaces().size(), 3u);
  EXPECT_TRUE(test::FailedWith(finder.ByIndex(index), iface::kErrIfaceNotFound));
}

}  // namespace
}  // namespace kestrune::tun
