// The carrier traffic of a mirror's client: believable requests to the real server inside the
// carrier's own TLS session, at the pace of a script. Without a script it only reads, so that the
// carrier keeps flowing.
#pragma once

#include <functional>

#include "core/Corvane/transport/tlsmirror/config.h"
#include "core/runtime/sync.h"
#include "core/wire/tls/conn.h"

namespace kestrune::tlsmirror {

// Runs in a task of its own until the script ends. `ready` is called once, after the first step
// that says so; `recall` tells a step that may end the run that the hidden connection has closed.
void RunTrafficGenerator(const Context& ctx, const tls::ConnPtr& carrier,
                         const std::optional<TrafficGenerator>& script,
                         const std::function<void()>& ready, const Event& recall);

// The next step after `current`: a candidate drawn by weight, or none to go on in order.
Result<std::optional<int64_t>> ChooseNextTrafficStep(const TrafficStep& step);

}  // namespace kestrune::tlsmirror
