// The four kinds of group.
#pragma once

#include "core/Corvane/adapter/outboundgroup/group.h"
#include "core/Corvane/adapter/outboundgroup/group_option.h"

namespace kestrune::outboundgroup {

// The member that the user chose, or else the first.
ProxyGroupPtr NewSelector(GroupCommonOption option, MemberSources sources, std::string selected);
// The fastest member. It is kept until another is faster by more than `tolerance` milliseconds.
ProxyGroupPtr NewURLTest(GroupCommonOption option, MemberSources sources, uint16_t tolerance);
// The first member that is alive.
ProxyGroupPtr NewFallback(GroupCommonOption option, MemberSources sources);
// Those that are alive, by "consistent-hashing" (the default), "round-robin" or "sticky-sessions".
Result<ProxyGroupPtr> NewLoadBalance(GroupCommonOption option, MemberSources sources,
                                     std::string_view strategy);

}  // namespace kestrune::outboundgroup
