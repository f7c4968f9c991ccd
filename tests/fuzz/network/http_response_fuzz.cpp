/*
 * Has an HTTP client make one request over a scripted connection whose incoming bytes are the
 * input.
 */
#include "core/wire/http/client.h"
#include "tests/support/streams.h"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  http::Client client({.dial = [&](const Context&, const NetAddr&) -> StreamPtr {
    // Each dial replays the input from its start.
    return std::make_shared<test::ScriptedStream>(ByteView(data, size));
  }});
  const auto response = client.Do({}, {.host = "example.com", .scheme = "http"});
  if (response) (void)response->ReadBody(1 << 20);
  return 0;
}
