// Runs JavaScript: each run has an engine of its own, which can reach neither files nor the
// network, and a time limit. The engine speaks ECMAScript 5.1 with a few later additions. The call
// blocks: it is for a worker.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kestrune::app {

// A text the program finds as a global variable.
struct ScriptText {
  std::string_view name;
  std::string_view value;
};

// Gives the program's value if that is a text, and an empty text if it is anything else. What the
// program throws fails with its text, in UTF-8.
Result<std::string> evaluateScript(std::string_view program, std::span<const ScriptText> globals,
                                   std::chrono::milliseconds limit);

}  // namespace kestrune::app
