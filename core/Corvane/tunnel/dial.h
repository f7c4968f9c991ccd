// Dialling the chosen proxy: the attempts, and the log lines that tell how they went.
#pragma once

#include "core/Corvane/component/slowdown/slowdown.h"
#include "core/Corvane/tunnel/routing.h"

namespace kestrune::tunnel {

// `rule` is null when none chose the adapter.
void LogMetadata(const Metadata& metadata, const Rule* rule, TunnelMode mode,
                 const Connection& conn);
void LogMetadataErr(const Metadata& metadata, const Rule* rule, const ProxyAdapter& adapter,
                    const Error& error);

// Whether another attempt would only fail in the same way.
bool ShouldStopRetry(const Error& error);

// Runs `attempt(ctx)` until it succeeds, at most ten times within `timeout`, and logs each failure.
template <typename Attempt>
auto Retry(Duration timeout, const Metadata& metadata, const Route& route, Attempt attempt) {
  constexpr int kMaxAttempts = 10;
  const Context ctx = Context().WithTimeout(timeout);
  slowdown::SlowDown pause;
  for (int attempts = 1;; ++attempts) {
    auto result = attempt(ctx);
    if (result) return result;
    LogMetadataErr(metadata, route.rule.get(), *route.proxy, result.error());
    if (attempts == kMaxAttempts || ShouldStopRetry(result.error()) || !pause.Wait(ctx)) {
      return result;
    }
  }
}

}  // namespace kestrune::tunnel
