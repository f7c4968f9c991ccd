/*
 * Serves the requests that maintain the program: updates of the core, the dashboard and the GEO
 * databases, a restart, and JSON texts kept by key in the cache file. The table at the end ties
 * each handler to its method and path. A handler makes one reply on its exchange, and where the
 * program is to be restarted, the reply goes first and a task of its own does the rest.
 */
#include "base/json.h"
#include "base/text.h"
#include "core/Corvane/component/profile/cachefile/cache_file.h"
#include "core/Corvane/component/updater/core_updater.h"
#include "core/Corvane/component/updater/geo_updater.h"
#include "core/Corvane/component/updater/ui_updater.h"
#include "core/Corvane/hub/executor/executor.h"
#include "core/Corvane/hub/route/routes.h"
#include "core/Corvane/log/log.h"
#include "core/runtime/task.h"
#include "platform/files.h"
#include "platform/this_process.h"

namespace kestrune::route {
namespace {

void ReplyOk(Exchange& exchange) { exchange.ReplyJson(ValueMap{{"status", "ok"}}); }

// The error goes to the log as well as to the client, so a failed update leaves a trace even if
// nobody reads the reply.
void ReplyFailure(Exchange& exchange, const Error& error) {
  log::Warnln("{}", error);
  exchange.Refuse(500, error.text());
}

void UpdateGeo(Exchange& exchange) {
  const Status updated = updater::UpdateGeoDatabases();
  if (!updated) log::Errorln("[GEO] update GEO databases failed: {}", updated.error());
  exchange.ReplyOutcome(updated, 500);
}

// Replies before anything is shut down, as afterwards there would be no server to do it. The task
// copies `program`, because it outlives the handler whose local the reference names.
void ReplyAndRestart(Exchange& exchange, const std::filesystem::path& program) {
  ReplyOk(exchange);
  Spawn([program] {
    // Over HTTP/2 the reply may still be on its way out.
    Sleep(100ms);
    // This must come before RestartAs, since nothing here runs once that has succeeded.
    executor::Shutdown();
    std::vector<std::string> arguments = platform::OwnArguments();
    // Quoting is for the log line alone: RestartAs is handed just the program.
    for (std::string& argument : arguments) argument = Quote(argument);
    log::Infoln("restarting: {} [{}]", Quote(program.string()), Join(arguments, " "));
    // Logs only if RestartAs comes back.
    log::Fatalln("restarting: {}", platform::RestartAs(program));
  });
}

void Restart(Exchange& exchange) {
  const auto program = platform::ExecutablePath();
  if (!program) return exchange.Refuse(500, "getting path: " + program.error().text());
  ReplyAndRestart(exchange, *program);
}

// The path is found once, so the file that was updated is the one restarted. "force" counts only
// when it is exactly "true"; "1" or "True" leaves it off.
void UpgradeCore(Exchange& exchange) {
  log::Infoln("start update");
  const auto program = platform::ExecutablePath();
  if (!program) return exchange.Refuse(500, "getting path: " + program.error().text());
  const Status updated = updater::UpdateCore(*program, exchange.Parameter("channel"),
                                             exchange.Parameter("force") == "true");
  if (!updated) return ReplyFailure(exchange, updated.error());
  ReplyAndRestart(exchange, *program);
}

void UpgradeUI(Exchange& exchange) {
  const Status downloaded = updater::DownloadUI();
  if (!downloaded) return ReplyFailure(exchange, downloaded.error());
  ReplyOk(exchange);
}

// A key with nothing stored gets a 200 with the JSON text null, not a 404.
void GetStorage(Exchange& exchange) {
  exchange.Reply(200, "application/json",
                 cachefile::Cache().GetStorage(exchange.key).value_or("null"));
}

void SetStorage(Exchange& exchange) {
  const Result<std::string> body = exchange.ReadBody(cachefile::kStorageBudget);
  if (!body && body.error().Is(kErrMessageTooLong)) {
    return exchange.Refuse(413, "payload exceeds 1MB limit");
  }
  if (!body) return exchange.Refuse(400, body.error().text());
  // The parse is only a check: the text is stored as it was sent, not written anew from the parsed
  // value.
  if (!ParseJson(*body)) return exchange.RefuseBody();
  // A key that is too long is not refused here. It only turns a failure of SetStorage from a 500
  // into a 400.
  const bool bad_key = exchange.key.size() > cachefile::kMaxStorageKey;
  exchange.ReplyOutcome(cachefile::Cache().SetStorage(exchange.key, *body), bad_key ? 400 : 500);
}

// The reply is 204 whether or not the key held anything.
void DeleteStorage(Exchange& exchange) {
  cachefile::Cache().DeleteStorage(exchange.key);
  exchange.ReplyEmpty();
}

}  // namespace

// The table is static because the returned span only points at it.
Routes MaintenanceRoutes() {
  static constexpr Route kRoutes[] = {
      {"POST", "/configs/geo", UpdateGeo},   {"POST", "/restart", Restart},
      {"POST", "/upgrade", UpgradeCore},     {"POST", "/upgrade/ui", UpgradeUI},
      {"POST", "/upgrade/geo", UpdateGeo},   {"GET", "/storage/{key}", GetStorage},
      {"PUT", "/storage/{key}", SetStorage}, {"DELETE", "/storage/{key}", DeleteStorage}};
  return kRoutes;
}

}  // namespace kestrune::route
