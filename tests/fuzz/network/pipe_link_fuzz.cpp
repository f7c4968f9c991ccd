// What comes down the pipe to the core: frames of method calls, each of which is answered with a
// frame that the app can read.
#include "base/json.h"
#include "core/Corvane/log/log.h"
#include "core/link/frame.h"
#include "core/link/link.h"
#include "tests/support/streams.h"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  log::SetLevel(log::LogLevel::kSilent);
  // A call named "crash" ends the process on purpose, and an escape could spell it.
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.find("rash") != input.npos || input.find('\\') != input.npos) return 0;
  const link::MethodTable methods = {
      {"echo", [](const Value& arguments) { return arguments; }},
      {"refuse", [](const Value&) -> Result<Value> { return Fail(link::kErrInvalidArguments); }},
  };
  const auto pipe = std::make_shared<test::ScriptedStream>(ByteView(data, size));
  link::Link served(pipe);
  served.Serve(methods);
  served.Close();

  test::ScriptedStream answers(pipe->written());
  while (const Result<std::string> frame = link::ReadFrame(answers)) {
    const Result<Value> answer = ParseJson(*frame);
    if (!answer || !answer->Contains("result")) std::abort();
  }
  if (answers.unread() != 0) std::abort();
  return 0;
}
