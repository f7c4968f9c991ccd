/*
 * Checks RoutesFor through text: the inputs are parsed from strings and the results joined with
 * spaces, so each expectation pins both the routes and their order.
 */
#include "platform/route_split.h"

#include <gtest/gtest.h>

namespace kestrune::platform {
namespace {

std::vector<IpPrefix> Prefixes(std::initializer_list<std::string_view> texts) {
  std::vector<IpPrefix> prefixes;
  for (const std::string_view text : texts) prefixes.push_back(*IpPrefix::Parse(text));
  return prefixes;
}

std::string Texts(const std::vector<IpPrefix>& prefixes) {
  std::string text;
  for (const IpPrefix& prefix : prefixes) text += (text.empty() ? "" : " ") + prefix.ToString();
  return text;
}

TEST(RouteSplit, CoversWhatIsRoutedLessWhatIsExcluded) {
  EXPECT_EQ(Texts(RoutesFor({}, {}, false)), "0.0.0.0/1 128.0.0.0/1");
  EXPECT_EQ(Texts(RoutesFor({}, {}, true)), "::/1 8000::/1");
  // The IPv6 exclusion has no effect here, and the IPv4 one takes away the upper half of the /8.
  EXPECT_EQ(Texts(RoutesFor(Prefixes({"10.0.0.0/8"}), Prefixes({"10.128.0.0/9", "2001:db8::/32"}),
                            false)),
            "10.0.0.0/9");
  // Each split from /8 down to /16 leaves one half without the hole, hence eight routes, one of
  // each length from 9 to 16.
  EXPECT_EQ(
      Texts(RoutesFor(Prefixes({"10.0.0.0/8"}), Prefixes({"10.1.0.0/16"}), false)),
      "10.0.0.0/16 10.2.0.0/15 10.4.0.0/14 10.8.0.0/13 10.16.0.0/12 10.32.0.0/11 10.64.0.0/10 "
      "10.128.0.0/9");
  // Excluding all of it leaves nothing; overlapping inclusions are routed once.
  EXPECT_EQ(Texts(RoutesFor(Prefixes({"10.0.0.0/8"}), Prefixes({"0.0.0.0/0"}), false)), "");
  EXPECT_EQ(Texts(RoutesFor(Prefixes({"10.0.0.0/8", "10.1.0.0/16", "192.0.2.9/24"}), {}, false)),
            "10.0.0.0/8 192.0.2.0/24");
}

}  // namespace
}  // namespace kestrune::platform
