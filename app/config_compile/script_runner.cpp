#include "app/config_compile/script_runner.h"

#include <QJSEngine>
#include <condition_variable>
#include <thread>

#include "app/state/qt_text.h"
#include "base/json.h"

namespace kestrune::app {
namespace {

// Scripts written for other hosts log as they go.
constexpr char kPrelude[] = R"(
  var console = {};
  console.log = console.info = console.warn = console.error = console.debug = function() {};
)";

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
  QJSEngine engine;
  engine.globalObject().setProperty("__config", configJson);
  engine.evaluate(kPrelude);
  const std::jthread watchdog([&engine, limit](std::stop_token finished) {
    std::mutex mutex;
    std::unique_lock lock(mutex);
    std::condition_variable_any().wait_for(lock, finished, limit, [] { return false; });
    if (!finished.stop_requested()) engine.setInterrupted(true);
  });

  QStringList exceptionTrace;
  const QJSValue value = engine.evaluate(program, "script", 1, &exceptionTrace);
  const bool failed = value.isError() || !exceptionTrace.isEmpty();
  // Turning a thrown object into text runs the script's code too, so it comes before the check.
  const QString text = failed || value.isString() ? value.toString() : QString();
  if (engine.isInterrupted()) return Fail("the script ran for more than {} ms", limit.count());
  if (failed) return Fail("{}", text);
  return text;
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
