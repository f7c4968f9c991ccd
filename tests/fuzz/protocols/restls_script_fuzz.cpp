// What a configuration or a subscription can give as the record rhythm of a RESTLS connection.
#include "core/wire/restls/script.h"
#include "tests/fuzz/protocols/drain.h"

namespace kestrune::test {

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Result<restls::Script> script = restls::Script::Parse(AsText(ByteView(data, size)));
  if (!script) return 0;
  for (const restls::ScriptLine& line : script->lines) (void)line.Target();
  return 0;
}

}  // namespace kestrune::test
