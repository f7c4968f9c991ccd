// Runs JavaScript: each run has an engine of its own, which can reach neither files nor the
// network, and limits of time, memory and stack depth. The engine speaks the language as of 2023
// and has a `console` whose lines go nowhere. The call blocks: it is for a worker.
#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kestrune::app {

// About ten times what a script takes to rework a configuration of 5,000 servers.
inline constexpr size_t kScriptMemoryLimit = size_t{256} << 20;

// A text the program finds as a global variable.
struct ScriptText {
  std::string_view name;
  std::string_view value;
};

// A script may give a text as long as its memory allows, which no window lays out in good time.
// This gives the start of one to be shown: its first kLongestScriptText bytes, cut between two
// characters, and an ellipsis.
inline constexpr size_t kLongestScriptText = 1000;
std::string shortenedScriptText(std::string text);

// Gives the program's value if that is a text, and an empty text if it is anything else. What the
// program throws fails with its text, in UTF-8, and the line and column where the engine knows
// them; a program that runs out of time or memory fails with the limit that it reached. An
// `epilogue`, code of the caller's own, runs after the program among the same globals and gives the
// value in its place: what it throws names a line only where it came from the program's own code.
Result<std::string> evaluateScript(std::string_view program, std::span<const ScriptText> globals,
                                   std::chrono::milliseconds limit, std::string_view epilogue = {});

}  // namespace kestrune::app
