/*
 * Turns included and excluded prefixes into separate routes by halving. RoutesFor keeps the valid
 * prefixes of one family and hands each wanted one to Subtract, which splits it until every piece
 * is either excluded and dropped or free of holes and kept. The pieces are then sorted, so that
 * one pass can drop those that lie inside another.
 */
#include "platform/route_split.h"

#include <algorithm>

namespace kestrune::platform {
namespace {

// The two halves of a prefix.
std::pair<IpPrefix, IpPrefix> Halves(const IpPrefix& prefix) {
  const IpAddr start = prefix.Masked().addr();
  const IpPrefix low(start, prefix.bits() + 1);
  Bytes bytes(start.bytes().begin(), start.bytes().end());
  bytes[prefix.bits() / 8] |= uint8_t(0x80 >> (prefix.bits() % 8));
  return {low, IpPrefix(IpAddr::FromBytes(bytes), prefix.bits() + 1)};
}

bool Covers(const IpPrefix& outer, const IpPrefix& inner) {
  return outer.bits() <= inner.bits() && outer.Contains(inner.addr());
}

// `prefix` less every excluded prefix, as the fewest prefixes.
void Subtract(const IpPrefix& prefix, const std::vector<IpPrefix>& excluded,
              std::vector<IpPrefix>& out) {
  bool touched = false;
  for (const IpPrefix& hole : excluded) {
    // A later hole may cover the whole prefix, so all are looked at before any split.
    if (Covers(hole, prefix)) return;
    if (Covers(prefix, hole)) touched = true;
  }
  if (!touched) return out.push_back(prefix.Masked());
  const auto [low, high] = Halves(prefix);
  Subtract(low, excluded, out);
  Subtract(high, excluded, out);
}

}  // namespace

std::vector<IpPrefix> RoutesFor(const std::vector<IpPrefix>& included,
                                const std::vector<IpPrefix>& excluded, bool ipv6) {
  const auto family = [ipv6](const IpPrefix& prefix) {
    return prefix.IsValid() && prefix.addr().Unmap().Is6() == ipv6;
  };
  std::vector<IpPrefix> wanted;
  std::copy_if(included.begin(), included.end(), std::back_inserter(wanted), family);
  // Also so when the included prefixes were all invalid or of the other family.
  if (wanted.empty()) {
    const auto [low, high] = Halves(IpPrefix(ipv6 ? IpAddr::AnyV6() : IpAddr::AnyV4(), 0));
    wanted = {low, high};
  }
  std::vector<IpPrefix> holes;
  std::copy_if(excluded.begin(), excluded.end(), std::back_inserter(holes), family);
  std::vector<IpPrefix> routes;
  for (const IpPrefix& prefix : wanted) Subtract(prefix, holes, routes);
  std::sort(routes.begin(), routes.end());
  // A prefix inside another that is kept adds nothing.
  std::vector<IpPrefix> kept;
  for (const IpPrefix& route : routes) {
    if (kept.empty() || !Covers(kept.back(), route)) kept.push_back(route);
  }
  return kept;
}

}  // namespace kestrune::platform
