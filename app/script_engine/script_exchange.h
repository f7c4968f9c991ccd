// What the app and KestruneScript, the program that runs one script for it, say to each other over
// the child's standard input and output. Each text goes as its length in four bytes, big-endian,
// and its bytes. The request is the time limit in milliseconds, in eight bytes, the program, its
// epilogue, and each global's name and value; the reply is "value" or "error", and the value or the
// error's text.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/script_engine/script_engine.h"
#include "base/bytes.h"
#include "base/result.h"

namespace kestrune::app {

// What starting the child, handing it the request and taking its reply may add to the script's own
// time, which the child keeps wherever the engine looks at the clock. The app ends the child once
// this too is over; the child ends itself as long after it has read the request, for an app that
// has quit or crashed meanwhile.
inline constexpr std::chrono::milliseconds kScriptChildGrace{1000};
// The status with which the child ends itself then, which may be before it has written its reply.
inline constexpr int kScriptChildOutOfTime = 2;

// A request as the child reads it, which the views of `globals` point into.
struct ScriptRequest {
  std::chrono::milliseconds limit{};
  std::string_view program;
  std::string_view epilogue;
  std::vector<ScriptText> globals;
};

Bytes encodeScriptRequest(std::string_view program, std::span<const ScriptText> globals,
                          std::chrono::milliseconds limit, std::string_view epilogue = {});
Result<ScriptRequest> decodeScriptRequest(std::string_view bytes);

Bytes encodeScriptReply(const Result<std::string>& outcome);
// The script's outcome, as evaluateScript gave it in the child.
Result<std::string> decodeScriptReply(std::string_view bytes);

}  // namespace kestrune::app
