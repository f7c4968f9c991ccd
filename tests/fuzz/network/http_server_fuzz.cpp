#include "tests/support/http/http_server.h"
#include "tests/support/streams.h"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  http::ServeConn({}, std::make_shared<test::ScriptedStream>(ByteView(data, size)), test::EchoBody);
  return 0;
}
