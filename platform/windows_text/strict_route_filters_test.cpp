#include "platform/windows_text/strict_route_filters.h"

#include <gmock/gmock.h>

namespace kestrune::platform {
namespace {

std::vector<std::string> Texts(const std::vector<PacketFilter>& filters) {
  std::vector<std::string> texts;
  for (const PacketFilter& filter : filters) texts.push_back(FilterText(filter));
  return texts;
}

// A connection is judged by the heaviest filter that it meets, as the filtering platform judges
// it within one sublayer; none lets it through.
FilterAction Judge(const std::vector<PacketFilter>& filters, FilterLayer layer, bool own_program,
                   uint64_t interface, uint16_t remote_port, bool loopback) {
  const PacketFilter* decisive = nullptr;
  for (const PacketFilter& filter : filters) {
    if (filter.layer != layer) continue;
    bool met = true;
    for (const FilterCondition& condition : filter.conditions) {
      switch (condition.field) {
        case FilterCondition::kOwnProgram:
          met = met && own_program;
          break;
        case FilterCondition::kLocalInterface:
          met = met && condition.value == interface;
          break;
        case FilterCondition::kRemotePort:
          met = met && condition.value == remote_port;
          break;
        case FilterCondition::kLoopback:
          met = met && loopback;
          break;
      }
    }
    if (met && (decisive == nullptr || filter.weight > decisive->weight)) decisive = &filter;
  }
  return decisive == nullptr ? FilterAction::kPermit : decisive->action;
}

constexpr uint64_t kAdapter = 0x6000000010000;
constexpr uint64_t kEthernet = 0x6000000020000;

TEST(StrictRouteFilters, LetTheCoreAndTheAdapterThroughAndBlockDnsElsewhere) {
  const std::vector<std::string> per_family = {
      "weight 15 permit own-program",
      "weight 14 permit interface 0x6000000010000",
      "weight 10 block remote-port 53",
  };
  std::vector<std::string> expected;
  for (const char* layer : {"connect-v4 ", "connect-v6 ", "accept-v4 ", "accept-v6 "}) {
    for (const std::string& filter : per_family) expected.push_back(layer + filter);
  }
  EXPECT_THAT(Texts(StrictRouteFilters(kAdapter, true)), testing::ElementsAreArray(expected));
}

TEST(StrictRouteFilters, BlockIpv6OffThisMachineWhenTheAdapterHasNone) {
  const std::vector<PacketFilter> filters = StrictRouteFilters(kAdapter, false);
  EXPECT_THAT(Texts(filters),
              testing::IsSupersetOf(
                  {"connect-v6 weight 9 permit loopback", "connect-v6 weight 8 block all",
                   "accept-v6 weight 9 permit loopback", "accept-v6 weight 8 block all"}));
  EXPECT_EQ(filters.size(), 16u);

  using enum FilterLayer;
  using enum FilterAction;
  struct Case {
    FilterLayer layer;
    bool own_program;
    uint64_t interface;
    uint16_t remote_port;
    bool loopback;
    FilterAction with_ipv6;
    FilterAction without_ipv6;
  };
  const Case cases[] = {
      // Another program's traffic on another interface: DNS is blocked, the rest of IPv4 not.
      {kConnectV4, false, kEthernet, 443, false, kPermit, kPermit},
      {kConnectV4, false, kEthernet, 53, false, kBlock, kBlock},
      {kAcceptV4, false, kEthernet, 53, false, kBlock, kBlock},
      {kConnectV6, false, kEthernet, 443, false, kPermit, kBlock},
      {kAcceptV6, false, kEthernet, 443, false, kPermit, kBlock},
      // DNS on the loopback interface is no exception; other loopback traffic is.
      {kConnectV4, false, kEthernet, 53, true, kBlock, kBlock},
      {kConnectV6, false, kEthernet, 53, true, kBlock, kBlock},
      {kConnectV6, false, kEthernet, 8080, true, kPermit, kPermit},
      // Through the adapter everything goes, DNS included.
      {kConnectV4, false, kAdapter, 53, false, kPermit, kPermit},
      {kConnectV6, false, kAdapter, 53, false, kPermit, kPermit},
      // The core itself reaches its servers and its DNS anywhere.
      {kConnectV4, true, kEthernet, 53, false, kPermit, kPermit},
      {kConnectV6, true, kEthernet, 443, false, kPermit, kPermit},
      {kAcceptV6, true, kEthernet, 53, false, kPermit, kPermit},
  };
  const std::vector<PacketFilter> with_ipv6 = StrictRouteFilters(kAdapter, true);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << int(c.layer) << " own " << c.own_program << " interface "
                 << c.interface << " port " << c.remote_port << " loopback " << c.loopback);
    EXPECT_EQ(Judge(with_ipv6, c.layer, c.own_program, c.interface, c.remote_port, c.loopback),
              c.with_ipv6);
    EXPECT_EQ(Judge(filters, c.layer, c.own_program, c.interface, c.remote_port, c.loopback),
              c.without_ipv6);
  }
}

// The system is told to ask the adapter's own servers, which the filters let through as all DNS on
// the adapter, one comma-separated list for each family.
TEST(StrictRouteFilters, GiveTheSystemTheAdaptersOwnDnsServers) {
  const auto ip = [](const char* text) { return *IpAddr::Parse(text); };
  const std::pair<std::vector<IpAddr>, std::vector<std::string>> cases[] = {
      {{ip("198.18.0.2")}, {"ipv4 198.18.0.2"}},
      {{ip("fdfe:dcba:9876::2"), ip("198.18.0.2"), ip("198.18.4.2")},
       {"ipv4 198.18.0.2,198.18.4.2", "ipv6 fdfe:dcba:9876::2"}},
      {{ip("::ffff:198.18.0.2")}, {"ipv4 198.18.0.2"}},
      {{}, {}},
  };
  for (const auto& [servers, expected] : cases) {
    std::vector<std::string> found;
    for (const AdapterNameServers& family : AdapterDnsServers(servers)) {
      found.push_back((family.ipv6 ? "ipv6 " : "ipv4 ") + family.servers);
    }
    EXPECT_THAT(found, testing::ElementsAreArray(expected));
  }
}

}  // namespace
}  // namespace kestrune::platform
