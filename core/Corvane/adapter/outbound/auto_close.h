// Closes an adapter that a new configuration has replaced, once its last connection is gone.
#pragma once

#include "core/Corvane/constant/adapter.h"

namespace kestrune::outbound {

// The adapter is closed once: by Close, or when the last reference to the result is dropped. Every
// connection dialled through the result is such a reference.
ProxyAdapterPtr NewAutoCloseProxyAdapter(ProxyAdapterPtr adapter);

}  // namespace kestrune::outbound
