// The ECMAScript 5.1 engine that ran override scripts before, for the benchmark to measure the
// engine of today against it.
#pragma once

#include "app/script_engine/script_engine.h"

namespace kestrune::app {

Result<std::string> evaluateEs5Script(std::string_view program, std::span<const ScriptText> globals,
                                      std::chrono::milliseconds limit);

}  // namespace kestrune::app
