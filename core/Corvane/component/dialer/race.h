// The ways to try several addresses of one server. Each returns when all its attempts have ended,
// having dropped every connection but the one that it gives.
#pragma once

#include <functional>
#include <span>

#include "core/runtime/stream.h"

namespace kestrune::dialer {

using Attempt = std::function<Result<StreamPtr>(const Context&)>;
using Connect = std::function<Result<StreamPtr>(const Context&, const AddrPort&)>;

// One after another, sharing out the time so that a silent address leaves some for the next.
Result<StreamPtr> DialInTurn(const Context& ctx, std::span<const AddrPort> endpoints,
                             const Connect& connect);
Result<StreamPtr> DialAtOnce(const Context& ctx, std::span<const AddrPort> endpoints,
                             const Connect& connect);

// Both at once. For the length of `head_start`, only a failure of the first lets the second win.
Result<StreamPtr> DialBoth(const Context& ctx, const Attempt& first, const Attempt& second,
                           Duration head_start);

}  // namespace kestrune::dialer
