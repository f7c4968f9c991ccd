// Turns a configuration into the engine's running state, by handing each section to its owner in
// one fixed order. The listeners are not among them: the app says when those run.
#pragma once

#include "core/Corvane/config/config.h"
#include "core/runtime/sync.h"

namespace kestrune::executor {

// Joins the engine's layers where a lower one calls a higher. Once, before anything else.
void Initialize();

// Hold it from a parse to the end of its apply: both change settings of the whole engine.
Mutex& ConfigLock();

// The file's general settings are in force during the parse, for the sake of its downloads.
Result<config::Config> ParseWithPath(const std::string& path);
Result<config::Config> ParseWithBytes(std::string_view text);

// From a group's name to its member's.
using Selections = std::map<std::string, std::string>;

// Failures are logged, and the other steps go on. Providers are still loading when it returns.
// `selections` win over the stored ones, and hold before the first connection is admitted.
void ApplyConfig(config::Config config, const Selections& selections = {});

// Opens the local DNS server that `dns` asks for where it is not running, to serve the engine's
// resolver, as once more after a listener that may have held its port has moved.
void ReopenDnsServer(const config::DNS& dns);

// The running configuration's names, in the order for display.
config::Texts GetProxyNameList();

// Hears of each provider that has loaded, on that provider's task, and must not wait.
void SetLoadedHook(std::function<void(const std::string& provider)> hook);

// Closes the listeners, and stores what a later run wants.
void Shutdown();

}  // namespace kestrune::executor
