#include "core/Corvane/listener/tun/finder.h"

#include <gtest/gtest.h>

#include <iostream>

#include "base/text.h"
#include "core/Corvane/listener/tun/tun.h"
#include "tests/support/core/dropping_tunnel.h"
#include "tests/support/fresh_process.h"
#include "tests/support/netns/netns.h"
#include "tests/support/result_matchers.h"

namespace kestrune::tun {
namespace {

using test::Must;

// The interface cache and the blocking pool's threads belong to the whole process, and both outlive
// a test: a list cached or a thread born outside the namespace would answer for the machine. So the
// checks run in a process of their own, which enters the namespace before anything reads the
// interfaces, and whose threads are therefore all born there.
void LooksUpTheCacheAndReadsItAgain() {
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

// A dial that took the inbound's finder from the dialer just before the inbound closed, at a stop
// or a reload, asks it only after: the finder must still answer, with what it knew last.
void AnswersForADialAfterItsInboundHasGone() {
  const test::Namespace ns("tunlast");
  const test::InNamespace inside(ns);
  ns.AddLinkPair("kt0", "kt1");
  ns.Ip({"route", "add", "default", "dev", "kt0"});
  test::DroppingTunnel tunnel;
  listener::Tun options;
  options.device = "kt-tun";
  options.auto_detect_interface = true;
  options.inet4_address = {*IpPrefix::Parse("198.18.0.1/30")};
  std::unique_ptr<Listener> inbound = Must(Listener::New(options, tunnel));
  ASSERT_OK(ns.Exec({"ip", "link", "show", "kt-tun"}));  // made in the namespace
  const std::shared_ptr<dialer::InterfaceFinder> finder = dialer::ProcessInterfaceFinder().Load();
  ASSERT_NE(finder, nullptr);
  // No interface has the address, so the answer is the default route's.
  const IpAddr elsewhere = IpAddr::V4(203, 0, 113, 9);
  EXPECT_EQ(finder->FindInterfaceName(elsewhere), "kt0");

  ASSERT_OK(inbound->Close());
  inbound.reset();
  EXPECT_EQ(dialer::ProcessInterfaceFinder().Load(), nullptr);
  EXPECT_EQ(finder->FindInterfaceName(elsewhere), "kt0");
}

TEST(DefaultInterfaceFinder, LooksUpTheCacheAndReadsItAgainForInterfacesItHasNotSeen) {
  test::ExpectPassInAProcessOfItsOwn(LooksUpTheCacheAndReadsItAgain);
}

TEST(DialerInterfaceFinder, AnswersForADialAfterItsInboundHasGone) {
  test::ExpectPassInAProcessOfItsOwn(AnswersForADialAfterItsInboundHasGone);
}

}  // namespace
}  // namespace kestrune::tun
