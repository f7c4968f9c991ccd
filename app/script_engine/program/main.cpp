// KestruneScript: runs one of the user's scripts for the app, which ends it by force once the
// script's time is up, wherever the engine is. It reads the request to its end from the standard
// input and writes the reply to the standard output, both as script_exchange.h frames them, and
// exits with status 0, or 1 for a request that it can't read. Should the app not end it in time,
// as one that has quit or crashed meanwhile can't, it exits with status 2 by itself a moment later.

#include <thread>

#include "app/script_engine/script_exchange.h"
#include "platform/this_process.h"

int main() {
  using namespace kestrune;
  platform::RestrictLibrarySearch();
  const Result<std::string> input = platform::ReadInput();
  const Result<app::ScriptRequest> request =
      input ? app::decodeScriptRequest(*input) : Fail(input.error());
  if (!request) {
    const Result<std::string> failure = Fail("the request to run a script: {}", request.error());
    platform::WriteOutput(AsText(app::encodeScriptReply(failure)));
    return 1;
  }
  // A built-in that loops would keep the engine from ever looking at the clock again.
  std::thread([limit = request->limit] {
    std::this_thread::sleep_for(limit + app::kScriptChildGrace);
    platform::ExitNow(app::kScriptChildOutOfTime);
  }).detach();
  const Result<std::string> outcome =
      app::evaluateScript(request->program, request->globals, request->limit, request->epilogue);
  platform::WriteOutput(AsText(app::encodeScriptReply(outcome)));
  return 0;
}
