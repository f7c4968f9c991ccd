#include "core/Corvane/adapter/inbound/access.h"

#include <gtest/gtest.h>

namespace kestrune::inbound {
namespace {

NetAddr Client(std::string_view ip) { return AddrPort{IpAddr::Parse(ip).value(), 50000}; }
IpPrefix Prefix(std::string_view text) { return IpPrefix::Parse(text).value(); }

// A client that a dual-stack socket reports in the IPv4-mapped form is the IPv4 address, and so is
// a prefix written in that form; a zone plays no part. Mapping goes no further: an IPv6 prefix that
// merely spans the mapped range says nothing of IPv4 clients.
TEST(LanAccessTest, MappedFormsAndZonesStandForThePlainAddress) {
  SetAllowedIPs({Prefix("0.0.0.0/0"), Prefix("::/0")});
  const struct {
    const char* denied;
    const char* client;
    bool allowed;
  } cases[] = {
      {"192.168.1.0/24", "::ffff:192.168.1.7", false},
      {"::ffff:192.168.1.0/120", "192.168.1.7", false},
      {"::ffff:192.168.1.0/120", "::ffff:192.168.1.7", false},
      {"::ffff:192.168.1.0/120", "192.168.2.7", true},
      {"::ffff:0.0.0.0/96", "10.0.0.1", false},
      {"fe80::/10", "fe80::1%eth0", false},
      {"::/0", "192.168.1.7", true},
  };
  for (const auto& [denied, client, allowed] : cases) {
    SetDisAllowedIPs({Prefix(denied)});
    EXPECT_EQ(IsRemoteAddrAllowed(Client(client)), allowed) << denied << " " << client;
  }
  SetDisAllowedIPs({});

  SetSkipAuthPrefixes({Prefix("::ffff:127.0.0.1/128")});
  EXPECT_TRUE(SkipAuthRemoteAddr(Client("127.0.0.1")));
  EXPECT_FALSE(SkipAuthRemoteAddr(Client("127.0.0.2")));
  SetSkipAuthPrefixes({});
  SetAllowedIPs({});
}

}  // namespace
}  // namespace kestrune::inbound
