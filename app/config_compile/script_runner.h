// Runs the user's JavaScript. Each run has an engine of its own, which can reach neither files nor
// the network, and limits of time, memory and stack depth. The calls block: they are for a worker.
#pragma once

#include <QString>
#include <chrono>

#include "base/result.h"
#include "base/value.h"

namespace kestrune::app {

inline constexpr std::chrono::milliseconds kScriptTimeLimit{10'000};

// Gives what the script's `main(config)` returns, which must be an object (not a Promise). The
// configuration crosses as JSON both ways.
Result<ValueMap> runOverrideScript(const QString& script, ValueMap config,
                                   std::chrono::milliseconds limit = kScriptTimeLimit);

// Runs the script: one with a `main` on an empty configuration, any other as it is.
Status validateScript(const QString& script, std::chrono::milliseconds limit = kScriptTimeLimit);

}  // namespace kestrune::app
