// Dialers that go through a proxy, for chains of proxies and for the engine's own connections.
#pragma once

#include <functional>

#include "core/Corvane/constant/adapter.h"
#include "core/Corvane/constant/dialer.h"
#include "core/Corvane/constant/tunnel.h"

namespace kestrune::proxydialer {

// With `statistic`, its stream connections are listed among the open ones.
DialerPtr New(ProxyAdapterPtr adapter, bool statistic);

// Looks the proxy up at every dial. A dial that leads back to the same name fails.
DialerPtr NewByName(std::string proxy_name, Tunnel& tunnel);

// Fails as a dial through the proxy of that name would fail for leading back to it: for a proxy
// that waits for a dial of its own before it dials, which may be the very dial that leads here.
Status CheckNoLoop(const Context& ctx, std::string_view proxy_name);

// How a connection gets listed. The entry point wires the statistics in before the first dial.
void SetTracker(ConnPtr (*track)(ConnPtr, MetadataPtr));

}  // namespace kestrune::proxydialer
