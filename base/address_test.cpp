#include "base/address.h"

#include "tests/support/result_matchers.h"

namespace kestrune {
namespace {

using test::Must;

TEST(IpAddr, PrintsWhatItParsedInCanonicalForm) {
  const std::pair<const char*, const char*> cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"::", "::"},
      {"1::", "1::"},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
      {"::ffff:c000:201", "::ffff:192.0.2.1"},
      {"64:ff9b::192.0.2.1", "64:ff9b::c000:201"},
      {"fe80::1%eth0", "fe80::1%eth0"},
  };
  for (const auto& [text, canonical] : cases) {
    EXPECT_EQ(Must(IpAddr::Parse(text)).ToString(), canonical);
  }
}

TEST(IpAddr, RefusesNearMisses) {
  for (const char* text : {"", "1.2.3", "1.2.3.4.5", "1.2.3.256", "01.2.3.4", "1.2.3.4%a", ":",
                           ":::", "1::2::3", "1:2:3:4:5:6:7", "1:2:3:4:5:6:7::8", "::00001", "::1%",
                           "1.2.3.4::", "1:2:3:4:5:6:7:1.2.3.4", "::1:", "example.com"}) {
    EXPECT_FALSE(IpAddr::Parse(text)) << text;
  }
}

TEST(IpPrefix, CoversExactlyItsRange) {
  const IpPrefix prefix = Must(IpPrefix::Parse("198.19.0.7/15"));
  const IpAddr first = prefix.Masked().addr();
  EXPECT_EQ(first.ToString(), "198.18.0.0");
  EXPECT_EQ(prefix.Last().ToString(), "198.19.255.255");
  EXPECT_TRUE(prefix.Contains(first) && prefix.Contains(prefix.Last()));
  EXPECT_FALSE(prefix.Contains(first.Prev()) || prefix.Contains(prefix.Last().Next()));
  EXPECT_FALSE(Must(IpPrefix::Parse("::/0")).Contains(first));
  EXPECT_FALSE(IpPrefix::Parse("10.0.0.0/33"));
}

TEST(IpPrefix, APrefixOfMappedAddressesStandsForTheIpv4Ones) {
  for (const auto& [text, plain] : std::vector<std::pair<const char*, const char*>>{
           {"::ffff:10.2.0.0/112", "10.2.0.0/16"},
           {"::ffff:0.0.0.0/96", "0.0.0.0/0"},
           {"::ffff:1.2.3.4/128", "1.2.3.4/32"},
           {"::ffff:0.0.0.0/95", "::ffff:0.0.0.0/95"},  // spans more than the mapped range
           {"2001:db8::/32", "2001:db8::/32"},
           {"10.0.0.0/8", "10.0.0.0/8"}}) {
    EXPECT_EQ(Must(IpPrefix::Parse(text)).Unmap().ToString(), plain) << text;
  }
}

TEST(NetAddr, TellsEndpointsFromNames) {
  EXPECT_TRUE(Must(NetAddr::Parse("[::1]:53")).ip().IsLoopback());
  EXPECT_EQ(Must(NetAddr::Parse("example.com:443")).name(), "example.com");
  for (const char* text : {"example.com", "::1:53", "[::1]", "[::1:53", "a:65536", "a:-1"}) {
    EXPECT_FALSE(NetAddr::Parse(text)) << text;
  }
}

}  // namespace
}  // namespace kestrune
