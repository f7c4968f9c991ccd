// A configuration crosses into an override script as JSON and back, and one that the script
// returns unchanged comes back as it went in: the same texts, once they are UTF-8, and the same
// numbers, though a float that holds an integer may come back as that integer.
#include <chrono>
#include <cstdlib>

#include "app/config_compile/script_runner.h"
#include "app/script_engine/script_engine.h"
#include "app/state/qt_text.h"
#include "base/bytes.h"
#include "base/json.h"

using namespace kestrune;
using namespace kestrune::app;

namespace {

bool same(const Value& given, const Value& returned) {
  if (given.IsNumber() && returned.IsNumber()) {
    return given.IsInt() ? given == returned : given.AsDouble() == returned.AsDouble();
  }
  if (given.IsList() && returned.IsList()) {
    if (given.size() != returned.size()) return false;
    for (size_t i = 0; i < given.size(); ++i) {
      if (!same(given[i], returned[i])) return false;
    }
    return true;
  }
  if (given.IsMap() && returned.IsMap()) {
    if (given.size() != returned.size()) return false;
    for (const auto& [key, item] : given.AsMap()) {
      const Value* back = returned.Find(key);
      if (back == nullptr || !same(item, *back)) return false;
    }
    return true;
  }
  return given == returned;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Result<Value> parsed = ParseJson(AsText({data, size}));
  if (!parsed || !parsed->IsMap()) return 0;
  // As the core reports it, in UTF-8.
  const std::string json = ToJson(*parsed);
  const Value given = *ParseJson(json);
  const std::string program = overrideScriptProgram("function main(c) { return c }").toStdString();
  const ScriptText globals[] = {{kScriptConfigGlobal, json}};
  const Result<std::string> returned =
      evaluateScript(program, globals, std::chrono::milliseconds(10'000));
  if (!returned) std::abort();
  const Result<ValueMap> back = readOverrideResult(toQString(*returned), given);
  if (!back || !same(given, Value(*back))) std::abort();
  return 0;
}
