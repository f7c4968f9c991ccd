// Runs the user's JavaScript. Each run has an engine of its own, in a process of its own, which can
// reach neither files nor the network, and limits of time, memory and stack depth; the process is
// ended once the time is up, whatever the engine is doing. The calls block: they are for a worker.
#pragma once

#include <QString>
#include <chrono>
#include <string_view>

#include "base/result.h"
#include "base/value.h"

namespace kestrune::app {

inline constexpr std::chrono::milliseconds kScriptTimeLimit{10'000};

// Gives what the script's `main(config)` returns, which must be an object (not a Promise). The
// configuration crosses as JSON both ways.
Result<ValueMap> runOverrideScript(const QString& script, ValueMap config,
                                   std::chrono::milliseconds limit = kScriptTimeLimit);

// The halves of runOverrideScript on either side of the engine's run, for a fuzzer that runs the
// engine in its own process: the epilogue to the script that calls its `main` on the
// configuration's JSON in the global kScriptConfigGlobal, and the configuration read from the text
// that it gives.
inline constexpr char kScriptConfigGlobal[] = "__config";
std::string_view overrideScriptCall();
Result<ValueMap> readOverrideResult(std::string_view returned, const Value& given);

// Runs the script: one with a `main` on an empty configuration, any other as it is.
Status validateScript(const QString& script, std::chrono::milliseconds limit = kScriptTimeLimit);

// The folder of KestruneScript, the program that runs the scripts, which is the app's own: the
// app sets it from its paths, and until then it is the running program's. Any thread may call.
void setScriptProgramFolder(const QString& folder);

}  // namespace kestrune::app
