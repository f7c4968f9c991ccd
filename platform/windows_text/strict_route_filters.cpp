#include "platform/windows_text/strict_route_filters.h"

#include <fmt/format.h>

#include "base/text.h"

namespace kestrune::platform {
namespace {

constexpr FilterLayer kLayers[] = {FilterLayer::kConnectV4, FilterLayer::kConnectV6,
                                   FilterLayer::kAcceptV4, FilterLayer::kAcceptV6};

// Each permit outweighs the blocks that it punches through.
constexpr uint8_t kOwnProgramWeight = 15;
constexpr uint8_t kAdapterWeight = 14;
constexpr uint8_t kDnsWeight = 10;
// Below DNS, so that DNS stays blocked on the loopback interface of either family alike.
constexpr uint8_t kLoopbackWeight = 9;
constexpr uint8_t kIpv6Weight = 8;

constexpr uint16_t kDnsPort = 53;

bool IsIpv6(FilterLayer layer) {
  return layer == FilterLayer::kConnectV6 || layer == FilterLayer::kAcceptV6;
}

}  // namespace

std::vector<PacketFilter> StrictRouteFilters(uint64_t adapter_luid, bool adapter_has_ipv6) {
  using enum FilterCondition::Field;
  std::vector<PacketFilter> filters;
  for (const FilterLayer layer : kLayers) {
    filters.push_back({layer, kOwnProgramWeight, {{kOwnProgram}}, FilterAction::kPermit});
    filters.push_back(
        {layer, kAdapterWeight, {{kLocalInterface, adapter_luid}}, FilterAction::kPermit});
    filters.push_back({layer, kDnsWeight, {{kRemotePort, kDnsPort}}, FilterAction::kBlock});
    if (IsIpv6(layer) && !adapter_has_ipv6) {
      filters.push_back({layer, kLoopbackWeight, {{kLoopback}}, FilterAction::kPermit});
      filters.push_back({layer, kIpv6Weight, {}, FilterAction::kBlock});
    }
  }
  return filters;
}

std::string FilterText(const PacketFilter& filter) {
  static constexpr const char* kLayerNames[] = {"connect-v4", "connect-v6", "accept-v4",
                                                "accept-v6"};
  std::string text = fmt::format("{} weight {} {}", kLayerNames[int(filter.layer)], filter.weight,
                                 filter.action == FilterAction::kPermit ? "permit" : "block");
  if (filter.conditions.empty()) text += " all";
  for (const FilterCondition& condition : filter.conditions) {
    switch (condition.field) {
      case FilterCondition::kOwnProgram:
        text += " own-program";
        break;
      case FilterCondition::kLocalInterface:
        text += fmt::format(" interface {:#x}", condition.value);
        break;
      case FilterCondition::kRemotePort:
        text += fmt::format(" remote-port {}", condition.value);
        break;
      case FilterCondition::kLoopback:
        text += " loopback";
        break;
    }
  }
  return text;
}

std::vector<AdapterNameServers> AdapterDnsServers(const std::vector<IpAddr>& servers) {
  std::vector<AdapterNameServers> families;
  for (const bool ipv6 : {false, true}) {
    std::vector<std::string> texts;
    for (const IpAddr& server : servers) {
      if (server.Unmap().Is6() == ipv6) texts.push_back(server.Unmap().ToString());
    }
    if (!texts.empty()) families.push_back({ipv6, Join(texts, ",")});
  }
  return families;
}

}  // namespace kestrune::platform
