#include "app/config_compile/script_runner.h"

#include "app/script_engine/script_engine.h"
#include "app/state/qt_text.h"
#include "base/json.h"

namespace kestrune::app {
namespace {

// Gives the configuration back as JSON, or else what `main` gave instead, which no JSON object text
// begins like.
constexpr char kCallMain[] = R"(
  (function(result) {
    if (result instanceof Promise) return "a Promise, as an async main gives";
    if (result === null || typeof result !== "object") return String(result);
    if (Array.isArray(result)) return "an array";
    return JSON.stringify(result);
  })(main(JSON.parse(__config)))
)";

// Gives the program's value, if that is a text.
Result<QString> evaluate(const QString& program, const QString& configJson,
                         std::chrono::milliseconds limit) {
  const QByteArray config = configJson.toUtf8();
  const ScriptText globals[] = {{"__config", toView(config)}};
  const std::string value = TRY(evaluateScript(program.toStdString(), globals, limit));
  return toQString(value);
}

}  // namespace

Result<ValueMap> runOverrideScript(const QString& script, ValueMap config,
                                   std::chrono::milliseconds limit) {
  if (config["proxy-providers"].IsNull()) config.Set("proxy-providers", ValueMap());
  const QString given = toQString(ToJson(std::move(config)));
  const QString returned = TRY(evaluate(script + "\n;" + kCallMain, given, limit));
  Result<Value> result =
      returned.startsWith(u'{') ? ParseJson(returned.toStdString()) : Fail("not an object");
  if (!result || !result->IsMap()) {
    return Fail("TypeError: main must return the configuration object, not {}", returned);
  }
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
