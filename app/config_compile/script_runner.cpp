#include "app/config_compile/script_runner.h"

#include "app/script_engine/script_engine.h"
#include "app/state/qt_text.h"
#include "base/json.h"

namespace kestrune::app {
namespace {

// Scripts written for other hosts log as they go. One line, so that the script's own lines keep
// their numbers in errors.
constexpr char kPrelude[] =
    "var console = {}; console.log = console.info = console.warn = console.error = "
    "console.debug = function() {};";

constexpr char kCallMain[] = R"(
  (function(result) {
    if (result === null || typeof result !== "object" || Array.isArray(result))
      throw new TypeError("main must return an object");
    return JSON.stringify(result);
  })(main(JSON.parse(__config)))
)";

// Gives the program's value, if that is a text.
Result<QString> evaluate(const QString& program, const QString& configJson,
                         std::chrono::milliseconds limit) {
  const QByteArray config = configJson.toUtf8();
  const ScriptText globals[] = {{"__config", toView(config)}};
  const std::string value = TRY(evaluateScript(kPrelude + program.toStdString(), globals, limit));
  return toQString(value);
}

}  // namespace

Result<ValueMap> runOverrideScript(const QString& script, ValueMap config,
                                   std::chrono::milliseconds limit) {
  if (config["proxy-providers"].IsNull()) config.Set("proxy-providers", ValueMap());
  const QString given = toQString(ToJson(std::move(config)));
  const QString returned = TRY(evaluate(script + "\n;" + kCallMain, given, limit));
  Result<Value> result = ParseJson(returned.toStdString());
  if (!result || !result->IsMap()) return Fail("TypeError: main must return an object");
  return std::move(result->MutableMap());
}

Status validateScript(const QString& script, std::chrono::milliseconds limit) {
  if (script.contains(u"function main") || script.contains(u"main(")) {
    TRY(runOverrideScript(script, {}, limit));
  } else {
    TRY(evaluate(script, {}, limit));
  }
  return {};
}

}  // namespace kestrune::app
