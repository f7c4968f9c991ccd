#include "platform/windows_text/adapter_set_up.h"

#include <gmock/gmock.h>

#include "tests/support/result_matchers.h"

namespace kestrune::platform {
namespace {

using test::Must;

// Writes down each call as it comes, and refuses the one that it is told to.
struct Recorder final : AdapterCalls {
  std::vector<std::string> calls;
  std::string refuse;  // the first word of the call to refuse

  Status Record(std::string call) {
    const bool refused = !refuse.empty() && call.starts_with(refuse);
    calls.push_back(std::move(call));
    if (refused) return Fail("refused");
    return {};
  }
  Status AddAddress(const IpPrefix& prefix) override {
    return Record("address " + prefix.ToString());
  }
  Status AddRoute(const IpPrefix& route) override { return Record("route " + route.ToString()); }
  Status AddFilters(bool adapter_has_ipv6) override {
    return Record(adapter_has_ipv6 ? "filters" : "filters blocking ipv6");
  }
  Status SetNameServers(const AdapterNameServers& servers) override {
    return Record((servers.ipv6 ? "dns ipv6 " : "dns ipv4 ") + servers.servers);
  }
};

TunOptions Options(bool strict, bool ipv6) {
  TunOptions options{.inet4_address = {Must(IpPrefix::Parse("198.18.0.1/30"))},
                     .auto_route = true,
                     .strict_route = strict,
                     .inet4_route_address = {Must(IpPrefix::Parse("10.0.0.0/8"))},
                     .dns_servers = {Must(IpAddr::Parse("198.18.0.2"))}};
  if (ipv6) {
    options.inet6_address = {Must(IpPrefix::Parse("fdfe:dcba:9876::1/126"))};
    options.inet6_route_address = {Must(IpPrefix::Parse("2001:db8::/32"))};
    options.dns_servers.push_back(Must(IpAddr::Parse("fdfe:dcba:9876::2")));
  }
  return options;
}

// With a strict route, what the filters keep off the other interfaces, DNS and IPv6 where the
// adapter has none, is kept off before the first address or route makes the adapter a way out, so
// that it never leaks in between.
TEST(AdapterSetUp, AddsTheFiltersOfAStrictRouteBeforeAnyAddressOrRoute) {
  struct Case {
    bool strict;
    bool ipv6;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {true,
       false,
       {"filters blocking ipv6", "address 198.18.0.1/30", "route 10.0.0.0/8",
        "dns ipv4 198.18.0.2"}},
      {true,
       true,
       {"filters", "address 198.18.0.1/30", "address fdfe:dcba:9876::1/126", "route 10.0.0.0/8",
        "route 2001:db8::/32", "dns ipv4 198.18.0.2", "dns ipv6 fdfe:dcba:9876::2"}},
      {false,
       true,
       {"address 198.18.0.1/30", "address fdfe:dcba:9876::1/126", "route 10.0.0.0/8",
        "route 2001:db8::/32"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "strict " << c.strict << " ipv6 " << c.ipv6);
    Recorder recorder;
    EXPECT_OK(SetUpAdapter(Options(c.strict, c.ipv6), recorder));
    EXPECT_THAT(recorder.calls, testing::ElementsAreArray(c.calls));
  }
}

// A start whose filters can't be added routes nothing into the adapter; one whose route fails
// goes no further.
TEST(AdapterSetUp, StopsAtTheFirstCallThatFails) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"filters", {"filters blocking ipv6"}},
      {"route", {"filters blocking ipv6", "address 198.18.0.1/30", "route 10.0.0.0/8"}},
  };
  for (const auto& [refused, calls] : cases) {
    Recorder recorder;
    recorder.refuse = refused;
    EXPECT_FALSE(SetUpAdapter(Options(true, false), recorder));
    EXPECT_THAT(recorder.calls, testing::ElementsAreArray(calls)) << refused;
  }
}

}  // namespace
}  // namespace kestrune::platform
