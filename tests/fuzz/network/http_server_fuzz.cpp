#include "tests/fuzz/protocols/drain.h"
#include "tests/support/http/http_server.h"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const test::TasksSettle settle;
  http::ServeConn({}, std::make_shared<test::ScriptedStream>(ByteView(data, size)), test::EchoBody);
  return 0;
}
