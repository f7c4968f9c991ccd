/*
 * Walks down by opening each name through the entry held before it; an early return destroys the
 * vector and lets go of them all.
 */
#include "platform/windows_text/link_free_way.h"

namespace kestrune::platform {
namespace {

Failure Refuse(const WayEntry& entry) {
  return Fail("open {}: {}", entry.Path(), Error(kErrLinkOnTheWay));
}

}  // namespace

bool FollowsNoLinks(std::string_view own) { return own == "S-1-5-18"; }

Result<HeldWay> HoldWay(std::string_view own, const OpenTop& top,
                        const std::vector<std::string>& names, bool make) {
  HeldWay way;
  // Success with an empty way, so a caller must check before using back().
  if (!FollowsNoLinks(own)) return way;
  way.push_back(TRY(top()));
  if (way.back()->IsLink()) return Refuse(*way.back());
  for (const std::string& name : names) {
    std::unique_ptr<WayEntry> next = TRY(way.back()->Open(name, make));
    if (next->IsLink()) return Refuse(*next);
    way.push_back(std::move(next));
  }
  return way;
}

}  // namespace kestrune::platform
