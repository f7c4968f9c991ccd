#include "app/config_compile/script_runner.h"

#include <QByteArrayList>
#include <QCoreApplication>
#include <QHash>
#include <QMutex>
#include <QPointer>
#include <QProcess>
#include <QThreadPool>
#include <QTimer>
#include <charconv>
#include <cmath>
#include <deque>
#include <functional>
#include <unordered_map>

#include "app/script_engine/script_engine.h"
#include "app/script_engine/script_exchange.h"
#include "app/state/qt_text.h"
#include "app/state/worker.h"
#include "base/json.h"
#include "platform/this_process.h"

namespace kestrune::app {
namespace {

struct ProgramFolder {
  QMutex lock;
  QString folder;
};

ProgramFolder& programFolder() {
  static ProgramFolder folder;
  return folder;
}

QString scriptProgram() {
  ProgramFolder& program = programFolder();
  const QMutexLocker locked(&program.lock);
  const QString folder =
      program.folder.isEmpty() ? QCoreApplication::applicationDirPath() : program.folder;
  return folder + "/KestruneScript" + toQString(platform::ProgramSuffix());
}

// Gives the configuration back as JSON, or else what `main` gave instead, which no JSON object text
// begins like. An object that JSON writes as a text or a list, as a String does, is named by its
// kind only, as a text is, since what it writes may hold the configuration with its passwords. No
// job of the script's runs after main, so what a thenable would hand on never comes, and JSON,
// which drops its methods, would write an empty configuration in its place.
constexpr char kCallMain[] = R"(
  (function(result) {
    if (result instanceof Promise) return "a Promise, as an async main gives";
    if (typeof result === "string" || result instanceof String) return "a string";
    if (result === null || typeof result !== "object") return String(result);
    if (Array.isArray(result)) return "an array";
    if (typeof result.then === "function") return "a thenable, which is taken for a Promise";
    const json = JSON.stringify(result);
    if (typeof json !== "string" || json[0] !== "{") {
      return "an object that JSON writes as something else";
    }
    return json;
  })(main(JSON.parse(__config)))
)";

// As large as a configuration that the core can hand the app. The text of one that a script gives
// back is read into a value of up to forty times its size, as a list of small numbers is, so its
// values are counted too: no configuration of servers and rules that the script's memory holds
// nears this many, which take a few hundred MiB.
constexpr size_t kLargestResult = size_t{64} << 20;
constexpr size_t kMostResultValues = 4'000'000;
// No reply is read beyond the largest configuration and its framing: one larger would be taken
// whole, joined and decoded, three times its size, only to be refused.
constexpr size_t kLargestReply = kLargestResult + 64;

constexpr uint32_t kNoUnit = 0x110000;

// The UTF-16 unit that the escape at `at` stands for, if there is one.
uint32_t escapedUnit(std::string_view json, size_t at) {
  if (json.size() < at + 6 || json.substr(at, 2) != "\\u") return kNoUnit;
  uint32_t unit = 0;
  const char* end = json.data() + at + 6;
  const auto [read, failure] = std::from_chars(json.data() + at + 2, end, unit, 16);
  return failure == std::errc() && read == end ? unit : kNoUnit;
}

bool isHighSurrogate(uint32_t unit) { return unit >= 0xd800 && unit < 0xdc00; }
bool isLowSurrogate(uint32_t unit) { return unit >= 0xdc00 && unit < 0xe000; }

// JSON.stringify writes a surrogate that has no partner as an escape, which stands for no character
// and so for no JSON that can be read; it becomes U+FFFD, as it does in a text that a script gives.
std::string withoutLoneSurrogates(std::string json) {
  for (size_t at = 0; (at = json.find('\\', at)) != std::string::npos;) {
    const uint32_t unit = escapedUnit(json, at);
    if (unit == kNoUnit) {
      at += 2;  // an escaped character
    } else if (isHighSurrogate(unit) && isLowSurrogate(escapedUnit(json, at + 6))) {
      at += 12;
    } else {
      if (isHighSurrogate(unit) || isLowSurrogate(unit)) json.replace(at + 2, 4, "fffd");
      at += 6;
    }
  }
  return json;
}

// A script holds every number as a double, which has no room for all the digits of an integer
// beyond 2^53, and writes a double in its shortest digits, which as an integer may be another one:
// 2^60 comes back as 1152921504606847000. An integer of the configuration that the script hands
// back as the double that it was given comes back as it went in, and any other number of that size
// as the integer that the script held. Of two integers that it holds as one double, the one that
// stood in the same place is taken back.
class LargeIntegers {
 public:
  explicit LargeIntegers(const Value& given) { gather(given); }

  // `given` is what stood in the value's place in the configuration, if anything did.
  void restore(Value& value, const Value& given) const {
    if (value.IsList()) {
      ValueList& items = value.MutableList();
      for (size_t i = 0; i < items.size(); ++i) restore(items[i], given[i]);
    } else if (value.IsMap()) {
      for (auto& [key, item] : value.MutableMap()) restore(item, given[key]);
    } else if (const double number = value.AsDouble(); value.IsNumber() && !isSafe(number)) {
      const auto elsewhere = m_given.find(number);
      if (given.IsInt() && given.AsDouble() == number) {
        value = given;
      } else if (elsewhere != m_given.end() && elsewhere->second != nullptr) {
        value = *elsewhere->second;
      } else if (number >= -0x1p63 && number < 0x1p63) {
        value = static_cast<int64_t>(number);
      } else if (number >= 0 && number < 0x1p64) {
        value = static_cast<uint64_t>(number);
      }
    }
  }

 private:
  static bool isSafe(double number) { return std::abs(number) < 0x1p53; }

  void gather(const Value& value) {
    for (const Value& item : value.AsList()) gather(item);
    for (const auto& [key, item] : value.AsMap()) gather(item);
    constexpr int64_t kSafe = (int64_t{1} << 53) - 1;
    const bool safe =
        value.kind() == Value::Kind::kInt && value.AsInt() >= -kSafe && value.AsInt() <= kSafe;
    if (!value.IsInt() || safe) return;
    // Elsewhere, neither of two integers that the script can't tell apart is taken back.
    const auto [slot, added] = m_given.try_emplace(value.AsDouble(), &value);
    if (!added && slot->second != nullptr && *slot->second != value) slot->second = nullptr;
  }

  std::unordered_map<double, const Value*> m_given;
};

// Each program may take a thread of the processor and 256 MiB of memory: no more of them run at
// once than the shared pool has workers, as when each run held one of them, and the others wait for
// their turn in the order asked for. UI thread only.
class ProgramTurns {
 public:
  static ProgramTurns& shared() {
    static ProgramTurns turns;
    return turns;
  }

  void take(std::function<void()> start) {
    if (m_ended || m_running >= QThreadPool::globalInstance()->maxThreadCount()) {
      return m_waiting.push_back(std::move(start));
    }
    ++m_running;
    start();
  }

  // The running program that called this has ended, and the next one may start.
  void hand() {
    if (m_waiting.empty()) {
      --m_running;
      return;
    }
    const std::function<void()> next = std::move(m_waiting.front());
    m_waiting.pop_front();
    next();
  }

  // Each program that has been started, until it ends, with what waits for its run.
  QHash<QProcess*, Promise<ScriptReply>>& programs() { return m_programs; }

  // For good. What waits for a run is held, and goes with the app.
  void endAll() {
    m_ended = true;
    for (QProcess* program : m_programs.keys()) {
      program->disconnect();
      program->kill();
      program->waitForFinished(1000);
    }
  }

 private:
  bool m_ended = false;
  int m_running = 0;
  std::deque<std::function<void()>> m_waiting;
  QHash<QProcess*, Promise<ScriptReply>> m_programs;
};

// The engine looks at the clock only between steps of the script's own code, and a built-in that
// loops for long, such as indexOf over an array-like object of 2^53 - 1 elements, would hold its
// thread for good past any limit. A child process can always be ended.
void startScriptProgram(QObject* owner, const QByteArray& request, std::chrono::milliseconds limit,
                        const Promise<ScriptReply>& outcome) {
  const QString path = scriptProgram();
  auto* child = new QProcess(internal::application());
  auto* deadline = new QTimer(child);
  const auto outOfTime = std::make_shared<bool>(false);
  const auto abandoned = std::make_shared<bool>(false);
  const auto end = [=](const Future<ScriptReply>& result) {
    result.forwardTo(outcome);
    deadline->stop();
    child->disconnect();
    child->deleteLater();
    ProgramTurns::shared().programs().remove(child);
    ProgramTurns::shared().hand();
  };
  ProgramTurns::shared().programs().insert(child, outcome);
  QObject::connect(child, &QProcess::errorOccurred, child, [=](QProcess::ProcessError error) {
    if (error == QProcess::FailedToStart) end(Fail("{}: {}", path, child->errorString()));
  });
  // A reply may be as large as a configuration: the UI thread takes it in the pieces that come,
  // and a worker joins and reads them.
  const auto reply = std::make_shared<QByteArrayList>();
  const auto replySize = std::make_shared<size_t>(0);
  const auto tooLarge = std::make_shared<bool>(false);
  QObject::connect(child, &QProcess::readyReadStandardOutput, child, [=] {
    if (*tooLarge) return (void)child->readAllStandardOutput();
    reply->append(child->readAllStandardOutput());
    *replySize += reply->back().size();
    if (*replySize <= kLargestReply) return;
    *tooLarge = true;
    reply->clear();
    child->kill();
  });
  QObject::connect(owner, &QObject::destroyed, child, [=] {
    *abandoned = true;
    child->kill();
  });
  QObject::connect(child, &QProcess::finished, child, [=](int code, QProcess::ExitStatus status) {
    if (*abandoned) return end(Fail(kErrAbandoned));
    if (*tooLarge) {
      return end(Fail("the script gave back more than {} MiB", kLargestResult >> 20));
    }
    const bool crashed = status == QProcess::CrashExit;
    if (*outOfTime || (!crashed && code == kScriptChildOutOfTime)) {
      return end(Fail("the script ran for more than {} ms", limit.count()));
    }
    if (crashed) return end(Fail("the script engine crashed"));
    reply->append(child->readAllStandardOutput());
    if (*replySize + reply->back().size() > kLargestReply) {
      return end(Fail("the script gave back more than {} MiB", kLargestResult >> 20));
    }
    end(runInWorker([reply]() -> Result<ScriptReply> {
      return std::make_shared<const std::string>(TRY(decodeScriptReply(toView(reply->join()))));
    }));
  });
  deadline->setSingleShot(true);
  deadline->callOnTimeout(child, [=] {
    *outOfTime = true;
    child->kill();
  });
  deadline->start(limit + kScriptChildGrace);
  child->setProcessChannelMode(QProcess::ForwardedErrorChannel);
  child->start(path, {});
  if (child->state() != QProcess::NotRunning) {
    child->write(request);
    child->closeWriteChannel();
  }
}

}  // namespace

std::string_view overrideScriptCall() { return kCallMain; }

Result<ValueMap> readOverrideResult(std::string_view returned, const Value& given) {
  if (!returned.starts_with('{')) {
    return Fail("TypeError: main must return the configuration object, not {}",
                shortenedScriptText(std::string(returned)));
  }
  if (returned.size() > kLargestResult) {
    return Fail("the configuration that main returned is larger than {} MiB", kLargestResult >> 20);
  }
  // Not with the text, which holds every server's password.
  Result<Value> result = ParseJson(withoutLoneSurrogates(std::string(returned)), kMostResultValues);
  if (!result) {
    return Fail("the configuration that main returned can't be read: {}", result.error());
  }
  LargeIntegers(given).restore(*result, given);
  return std::move(result->MutableMap());
}

OverrideRun prepareOverrideRun(const QString& script, ValueMap config,
                               std::chrono::milliseconds limit) {
  if (config["proxy-providers"].IsNull()) config.Set("proxy-providers", ValueMap());
  OverrideRun run;
  run.given = Value(std::move(config));
  const std::string json = ToJson(run.given);
  const ScriptText globals[] = {{kScriptConfigGlobal, json}};
  run.request = toQByteArray(
      AsText(encodeScriptRequest(script.toStdString(), globals, limit, overrideScriptCall())));
  return run;
}

Future<ScriptReply> runScriptProgram(QObject* owner, QByteArray request,
                                     std::chrono::milliseconds limit) {
  const Promise<ScriptReply> outcome;
  // The request is as large as the configuration, and its turn ends on the UI thread, with or
  // without a program, as when the owner went while it waited.
  ProgramTurns::shared().take(
      [owner = QPointer(owner), request = releasedInWorker(std::move(request)), limit, outcome] {
        if (owner) return startScriptProgram(owner, *request, limit, outcome);
        outcome.complete(Fail(kErrAbandoned));
        ProgramTurns::shared().hand();
      });
  return outcome.future();
}

void endScriptPrograms() { ProgramTurns::shared().endAll(); }

namespace {

// Ends, as runScriptProgram does, once `owner` is gone. The request that `prepare` makes and what
// the program gives back are made and read on workers, and the configurations that an override
// script is given and gives back are let go of there, wherever that happens. A script that runs as
// it is, whose run has no configuration, gives none.
template <typename Prepare>
Future<std::shared_ptr<ValueMap>> runOnWorkers(QObject* owner, Prepare prepare,
                                               std::chrono::milliseconds limit) {
  return runInWorker(
             [prepare = std::move(prepare)]() mutable { return releasedInWorker(prepare()); })
      .then(owner, [owner, limit](const std::shared_ptr<OverrideRun>& run) {
        return runScriptProgram(owner, std::move(run->request), limit)
            .then(owner, [run](const ScriptReply& returned) -> Future<std::shared_ptr<ValueMap>> {
              if (run->given.IsNull()) return readyFuture(std::shared_ptr<ValueMap>());
              return runInWorker([run, returned]() -> Result<std::shared_ptr<ValueMap>> {
                return releasedInWorker(TRY(readOverrideResult(*returned, run->given)));
              });
            });
      });
}

}  // namespace

Future<ValueMap> runOverrideScript(const QString& script, ValueMap config,
                                   std::chrono::milliseconds limit) {
  QObject* const owner = internal::application();
  auto prepare = [script, config = std::move(config), limit]() mutable {
    return prepareOverrideRun(script, std::move(config), limit);
  };
  // Moved, not copied, into the future that the caller holds.
  return runOnWorkers(owner, std::move(prepare), limit)
      .then(owner, [](const std::shared_ptr<ValueMap>& returned) { return std::move(*returned); });
}

Future<void> validateScript(const QString& script, std::chrono::milliseconds limit,
                            QObject* owner) {
  if (owner == nullptr) owner = internal::application();
  // Even which kind of script it is is found on a worker, as its text may be as long as a download
  // from the address that a Script line names.
  const auto prepare = [script, limit] {
    if (script.contains(u"function main") || script.contains(u"main(")) {
      return prepareOverrideRun(script, {}, limit);
    }
    // Its value is no one's, and may be as long as the script's memory allows.
    const ScriptText globals[] = {{kScriptConfigGlobal, ""}};
    const Bytes request = encodeScriptRequest(script.toStdString(), globals, limit, "undefined");
    return OverrideRun{toQByteArray(AsText(request)), Value()};
  };
  return runOnWorkers(owner, prepare, limit).then(owner, [](const std::shared_ptr<ValueMap>&) {});
}

void setScriptProgramFolder(const QString& folder) {
  ProgramFolder& program = programFolder();
  const QMutexLocker locked(&program.lock);
  program.folder = folder;
}

}  // namespace kestrune::app
