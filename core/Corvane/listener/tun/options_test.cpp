/*
 * Checks how TUN settings become range values, hijack targets, driver options and stack time-outs,
 * and that bad ones are refused with a telling message. Each test fills a plain config, calls one
 * function on it and compares values or error text, so no adapter is opened. The last test turns
 * to Sort and Equal of the config itself, which tell a reordered list from a real change.
 */
#include "core/Corvane/listener/tun/options.h"

#include <gtest/gtest.h>

#include <limits>

#include "tests/support/result_matchers.h"

namespace kestrune::tun {
namespace {

using test::ErrorText;

// 0x10 is 1*16 and 0o20 is 2*8, so both ends read as 16. A text that lacks a part is quoted whole
// in its error, while a number that cannot be read is quoted alone, after the end that it stood
// for.
TEST(TunOptions, ReadsRangeTexts) {
  const struct {
    std::string_view text;
    bool port;
    std::string expected;  // "start-end" or the error
  } cases[] = {
      {"1000:2000", true, "1000-2000"},
      {"0x10:0o20", true, "16-16"},
      {"010:0b11", false, "8-3"},  // octal by a leading zero; no order between the ends
      {":2000", true, "missing range start: :2000"},
      {"1000", true, "missing ':' in range: 1000"},
      {"1000:", true, "missing range end: 1000:"},
      {"x:1", true, "parse range start: strconv.ParseUint: parsing \"x\": invalid syntax"},
      // A port does not keep the low bits of a number that is too big for it.
      {"1:65536", true,
       "parse range end: strconv.ParseUint: parsing \"65536\": value out of range"},
      {"1:65536", false, "1-65536"},
      {"1:4294967296", false,
       "parse range end: strconv.ParseUint: parsing \"4294967296\": value out of range"},
  };
  for (const auto& [text, port, expected] : cases) {
    const Result<platform::UintRange> range = ParseRangeText(text, port);
    // Success and failure both become one text, so a single column of the table pins the values
    // and the exact wording of the errors.
    EXPECT_EQ(range ? fmt::format("{}-{}", range->start, range->end) : range.error().text(),
              expected)
        << text;
  }
}

TEST(TunOptions, FindsTheHijackTargetsAndTheAdaptersOwnServer) {
  listener::Tun config;
  config.dns_hijack = {"tcp://any:53", "udp://192.0.2.1:53", "[2001:db8::1]:5353"};
  config.inet4_address = {*IpPrefix::Parse("198.18.0.1/30")};
  config.inet6_address = {*IpPrefix::Parse("fdfe:dcba:9876::1/126")};
  std::vector<std::string> servers;
  const std::vector<AddrPort> targets = test::Must(ParseDnsHijack(config, &servers));
  std::vector<std::string> texts;
  for (const AddrPort& target : targets) texts.push_back(target.ToString());
  // The order is part of the check: configured targets as written, then the IPv4 server, then the
  // IPv6 one.
  EXPECT_EQ(texts, (std::vector<std::string>{"0.0.0.0:53", "192.0.2.1:53", "[2001:db8::1]:5353",
                                             "198.18.0.2:53", "[fdfe:dcba:9876::2]:53"}));
  // Only the adapter's own servers are listed here, without port or brackets.
  EXPECT_EQ(servers, (std::vector<std::string>{"198.18.0.2", "fdfe:dcba:9876::2"}));

  // A target without a port is refused, not given 53.
  config.dns_hijack = {"udp://192.0.2.1"};
  EXPECT_TRUE(
      ErrorText(ParseDnsHijack(config, nullptr)).starts_with("parse dns-hijack url error: "));
}

TEST(TunOptions, MakesTheDriversOptions) {
  listener::Tun config;
  config.device = "kt0";
  // One list holds both families and has to be split, one prefix to each side.
  config.route_address = {*IpPrefix::Parse("10.0.0.0/8"), *IpPrefix::Parse("2001:db8::/32")};
  config.inet4_route_exclude_address = {*IpPrefix::Parse("10.1.0.0/16")};
  // A prefix of IPv4-mapped addresses stands for the IPv4 addresses; the system would refuse a
  // rule of it in either family.
  config.route_exclude_address = {*IpPrefix::Parse("::ffff:10.2.0.0/112")};
  // The mapped address counts as IPv4, which makes two loopback addresses there and one for IPv6.
  config.loopback_address = {*IpAddr::Parse("10.7.0.1"), *IpAddr::Parse("::ffff:10.7.0.2"),
                             *IpAddr::Parse("fd00::1")};
  config.exclude_src_port = {80};
  config.exclude_src_port_range = {"1000:2000"};
  config.include_uid_range = {"1000:1999"};
  const platform::TunOptions options = test::Must(DriverOptions(config));
  // The config sets none of these three, so they are the defaults.
  EXPECT_EQ(options.mtu, 9000u);
  EXPECT_EQ(options.table_index, 2022);
  EXPECT_EQ(options.rule_index, 9000);
  ASSERT_EQ(options.inet4_route_address.size(), 1u);
  ASSERT_EQ(options.inet6_route_address.size(), 1u);
  EXPECT_EQ(
      options.inet4_route_exclude_address,
      (std::vector<IpPrefix>{*IpPrefix::Parse("10.2.0.0/16"), *IpPrefix::Parse("10.1.0.0/16")}));
  EXPECT_TRUE(options.inet6_route_exclude_address.empty());
  EXPECT_EQ(options.inet4_loopback_address.size(), 2u);
  EXPECT_EQ(options.inet6_loopback_address.size(), 1u);
  // A single port becomes a range with equal ends, and single ports precede the ranges.
  EXPECT_EQ(options.exclude_src_port, (std::vector<platform::UintRange>{{80, 80}, {1000, 2000}}));
  EXPECT_EQ(options.include_uid, (std::vector<platform::UintRange>{{1000, 1999}}));

  const struct {
    void (*spoil)(listener::Tun&);
    std::string_view error;
  } refusals[] = {
      {[](listener::Tun& c) { c.include_uid_range = {"5"}; }, "parse include_uid_range"},
      {[](listener::Tun& c) { c.exclude_uid_range = {"5:"}; }, "parse exclude_uid_range"},
      {[](listener::Tun& c) { c.exclude_src_port_range = {"1:70000"}; },
       "parse exclude_src_port_range"},
      {[](listener::Tun& c) { c.exclude_dst_port_range = {":1"}; }, "parse exclude_dst_port_range"},
      {[](listener::Tun& c) { c.include_mac_address = {"00:11:22:33:44"}; },
       "parse include_mac_address"},
      {[](listener::Tun& c) { c.exclude_mac_address = {"zz-11-22-33-44-55"}; },
       "parse exclude_mac_address"},
  };
  for (const auto& [spoil, error] : refusals) {
    // A fresh config for each case leaves the spoilt setting as the only cause of the error, whose
    // beginning must name that setting.
    listener::Tun spoilt;
    spoil(spoilt);
    EXPECT_TRUE(ErrorText(DriverOptions(spoilt)).starts_with(error))
        << ErrorText(DriverOptions(spoilt));
  }
  // Colons, hyphens and dotted groups of four digits are all accepted, even when they spell the
  // same address.
  listener::Tun macs;
  macs.include_mac_address = {"00:11:22:33:44:55", "00-11-22-33-44-55", "0011.2233.4455"};
  EXPECT_OK(DriverOptions(macs));
}

// A time-out that the stack cannot count, below zero or too far ahead for the clock, would end
// every flow at once or never: the inbound is refused, as it is for its other mistakes.
TEST(TunOptions, TakesTheTimeOutsThatTheStackCanCount) {
  constexpr int64_t kLongest = std::numeric_limits<int32_t>::max();  // what the app may write
  // 18446744074 s is 18446744074000000000 ns, which exceeds 2^64 by 290448384, so a wrapped 64-bit
  // count would come to about 0.29 s.
  const struct {
    int64_t udp;
    int64_t icmp;
    std::string expected;  // "udp icmp" in seconds, or the error
  } cases[] = {
      {0, 0, "300 10"},
      {5, 2, "5 2"},
      {kLongest, kLongest, "2147483647 2147483647"},
      {-1, 0, "udp-timeout -1: must be from 0 to 2147483647 seconds"},
      {0, -30, "icmp-timeout -30: must be from 0 to 2147483647 seconds"},
      {kLongest + 1, 0, "udp-timeout 2147483648: must be from 0 to 2147483647 seconds"},
      // Nanoseconds of this many seconds would wrap round to a fraction of a second.
      {0, 18446744074, "icmp-timeout 18446744074: must be from 0 to 2147483647 seconds"},
      {std::numeric_limits<int64_t>::min(), 0,
       "udp-timeout -9223372036854775808: must be from 0 to 2147483647 seconds"},
  };
  for (const auto& [udp, icmp, expected] : cases) {
    listener::Tun config;
    config.udp_timeout = udp;
    config.icmp_timeout = icmp;
    const Result<StackTimeouts> timeouts = TimeoutsOf(config);
    const auto seconds = [](Duration time) {
      return std::chrono::duration_cast<std::chrono::seconds>(time).count();
    };
    EXPECT_EQ(timeouts ? fmt::format("{} {}", seconds(timeouts->udp), seconds(timeouts->icmp))
                       : timeouts.error().text(),
              expected)
        << udp << " " << icmp;
  }
}

TEST(TunOptions, RestartsOnlyForARealChange) {
  listener::Tun a;
  a.dns_hijack = {"0.0.0.0:53", "tcp://any:53"};
  a.loopback_address = {*IpAddr::Parse("10.0.0.1"), *IpAddr::Parse("10.0.0.2")};
  // The copy is taken before either is sorted, so the two differ only in the order of their hijack
  // entries, which Sort evens out.
  listener::Tun b = a;
  std::reverse(b.dns_hijack.begin(), b.dns_hijack.end());
  a.Sort();
  b.Sort();
  EXPECT_TRUE(a.Equal(b));

  // Sort leaves the order of loopback addresses alone, so reversing them still counts as a change.
  listener::Tun loopback = a;
  std::reverse(loopback.loopback_address.begin(), loopback.loopback_address.end());
  loopback.Sort();
  EXPECT_FALSE(a.Equal(loopback));
  // The port exclusions count too: changing them must reach the adapter's rules.
  for (void (*change)(listener::Tun&) :
       {+[](listener::Tun& c) { c.exclude_src_port = {1}; },
        +[](listener::Tun& c) { c.exclude_src_port_range = {"1:2"}; },
        +[](listener::Tun& c) { c.exclude_dst_port = {1}; },
        +[](listener::Tun& c) { c.exclude_dst_port_range = {"1:2"}; }}) {
    listener::Tun changed = a;
    change(changed);
    EXPECT_FALSE(a.Equal(changed));
  }
}

}  // namespace
}  // namespace kestrune::tun
