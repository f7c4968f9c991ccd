// Gives an adapter or a group its health: whether it is alive and how its last ten delay tests
// went, in general and for each test URL.
#pragma once

#include <functional>

#include "core/Corvane/constant/adapter.h"

namespace kestrune::adapter {

// What LastDelayForTestUrl gives without a usable delay. It sorts after every real one.
inline constexpr uint16_t kNoDelay = 0xffff;

ProxyPtr NewProxy(ProxyAdapterPtr adapter);

// Whether a test times a second request on its connection, which leaves the handshakes out.
void SetUnifiedDelay(bool enabled);
bool UnifiedDelay();

// Hears of every test, on the testing task, and must not wait. A delay of 0 is a failure.
using DelayHook =
    std::function<void(const std::string& url, const std::string& name, uint16_t delay)>;
void SetDelayHook(DelayHook hook);

}  // namespace kestrune::adapter
