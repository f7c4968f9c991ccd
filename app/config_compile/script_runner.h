// Runs the user's JavaScript. Each run has an engine of its own, in a process of its own, which can
// reach neither files nor the network, and limits of time, memory and stack depth; the process is
// ended once the time is up, whatever the engine is doing. A run is started from the UI thread,
// which waits for its process without holding a worker, as a script may take all of its time; the
// configuration's JSON is written and read on workers.
#pragma once

#include <QByteArray>
#include <QString>
#include <chrono>
#include <memory>
#include <string_view>

#include "app/state/future.h"
#include "base/result.h"
#include "base/value.h"

namespace kestrune::app {

inline constexpr std::chrono::milliseconds kScriptTimeLimit{10'000};

// Gives what the script's `main(config)` returns, which must be an object (not a Promise). The
// configuration crosses as JSON both ways.
Future<ValueMap> runOverrideScript(const QString& script, ValueMap config,
                                   std::chrono::milliseconds limit = kScriptTimeLimit);

// The steps of runOverrideScript, for a caller that has work of its own on the workers on either
// side of the run, and for a fuzzer that runs the engine in its own process: the request for the
// program, made on a worker, whose script's epilogue calls its `main` on the configuration's JSON
// in the global kScriptConfigGlobal; the run of the program, from the UI thread; and the
// configuration read, on a worker, from the text that it gives.
inline constexpr char kScriptConfigGlobal[] = "__config";
std::string_view overrideScriptCall();
struct OverrideRun {
  QByteArray request;  // which the UI thread hands the program without copying it
  Value given;         // the configuration that main is called on, a map
};
OverrideRun prepareOverrideRun(const QString& script, ValueMap config,
                               std::chrono::milliseconds limit = kScriptTimeLimit);
// What a program gives, which may be as large as a configuration: the UI thread shares it rather
// than copying it.
using ScriptReply = std::shared_ptr<const std::string>;
// Gives the value of the request's program, or of its epilogue, if that is a text. No more programs
// run at once than the shared pool has workers; the others wait for their turn, which the time
// limit counts from. Destroying `owner` ends the program, or drops the run that waits for its turn,
// and the run fails as abandoned.
Future<ScriptReply> runScriptProgram(QObject* owner, QByteArray request,
                                     std::chrono::milliseconds limit);
Result<ValueMap> readOverrideResult(std::string_view returned, const Value& given);

// Ends every program that runs, and starts no other, for an app that quits: it does so without
// tearing down what it made, and a program would otherwise run on to the end of its script's time.
// No run ends after this, as none would have in the app that is gone.
void endScriptPrograms();

// Runs the script: one with a `main` on an empty configuration, any other as it is. Destroying
// `owner`, if one is given, ends the run, which fails as abandoned.
Future<void> validateScript(const QString& script,
                            std::chrono::milliseconds limit = kScriptTimeLimit,
                            QObject* owner = nullptr);

// The folder of KestruneScript, the program that runs the scripts, which is the app's own: the
// app sets it from its paths, and until then it is the running program's. Any thread may call.
void setScriptProgramFolder(const QString& folder);

}  // namespace kestrune::app
