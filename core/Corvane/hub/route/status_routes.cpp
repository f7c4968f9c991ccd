#include "base/time_text.h"
#include "core/Corvane/constant/identity.h"
#include "core/Corvane/hub/route/routes.h"
#include "core/Corvane/log/subscription.h"
#include "core/Corvane/tunnel/statistic/manager.h"
#include "core/runtime/blocking.h"
#include "platform/socket_owner.h"
#include "platform/this_process.h"

namespace kestrune::route {
namespace {

void Hello(Exchange& exchange) { exchange.ReplyJson(ValueMap{{"hello", kEngineName}}); }

void Version(Exchange& exchange) {
  exchange.ReplyJson(ValueMap{{std::string(kEngineName), true}, {"version", kEngineVersion}});
}

void StreamTraffic(Exchange& exchange) {
  exchange.ReplyStream([](const Context& ctx, const Exchange::Send& send) {
    while (Sleep(ctx, 1s)) {
      const statistic::Traffic now = statistic::GlobalManager().NowTraffic();
      const statistic::Traffic total = statistic::GlobalManager().TotalTraffic();
      const ValueMap message{{"up", now.upload},
                             {"down", now.download},
                             {"upTotal", total.upload},
                             {"downTotal", total.download}};
      if (!send(message)) return;
    }
  });
}

void StreamMemory(Exchange& exchange) {
  exchange.ReplyStream([](const Context& ctx, const Exchange::Send& send) {
    // The first figure is 0, which makes a dashboard's chart start from its axis.
    for (bool first = true; Sleep(ctx, 1s); first = false) {
      const uint64_t in_use = first ? 0 : statistic::GlobalManager().Memory();
      if (!send(ValueMap{{"inuse", in_use}, {"oslimit", 0}})) return;
    }
  });
}

Value LogRecord(const log::Event& entry, bool structured) {
  if (!structured) return ValueMap{{"type", ToString(entry.level)}, {"payload", entry.payload}};
  return ValueMap{
      {"time", FormatLocalTime(std::chrono::system_clock::now(), "%H:%M:%S")},
      {"level", entry.level == log::LogLevel::kWarning ? "warn" : ToString(entry.level)},
      {"message", entry.payload},
      {"fields", ValueList()}};
}

void StreamLogs(Exchange& exchange) {
  const std::string name = exchange.Parameter("level");
  log::LogLevel level = log::LogLevel::kInfo;
  if (!name.empty() && (!UnmarshalText(name, level) || name != ToString(level))) {
    return exchange.RefuseBody();
  }
  const bool structured = exchange.Parameter("format") == "structured";
  // Before the reply, so that a client who has that misses nothing.
  log::Subscription entries(level);
  exchange.ReplyStream([&](const Context& ctx, const Exchange::Send& send) {
    while (const Result<log::Event> entry = entries.events().Receive(ctx)) {
      if (!send(LogRecord(*entry, structured))) return;
    }
  });
}

void ReleaseMemory(Exchange& exchange) {
  RunBlocking(platform::ReleaseFreeMemory);
  exchange.ReplyEmpty(200);
}

void ShowRuntime(Exchange& exchange) {
  // Where the tasks that run were started: what a hang or a leak leaves behind.
  ValueList sites;
  for (const TaskSite& site : TaskSites()) {
    sites.push_back(ValueMap{
        {"site", fmt::format("{}:{}", site.file, site.line)},
        {"count", site.count},
        {"oldest", std::chrono::duration_cast<std::chrono::seconds>(site.oldest).count()}});
  }
  const platform::HeapUsage heap = platform::HeapStatistics();
  exchange.ReplyJson(ValueMap{{"loops", LoopCount()},
                              {"tasks", TaskCount()},
                              {"task-sites", std::move(sites)},
                              {"heap-in-use", heap.in_use},
                              {"heap-free", heap.free},
                              {"buffers", Buffer::CountInUse()},
                              {"lookup-descriptors", platform::SocketOwnerDescriptors()},
                              {"memory", statistic::GlobalManager().Memory()}});
}

}  // namespace

Routes StatusRoutes() {
  static constexpr Route kRoutes[] = {{"GET", "/", Hello},
                                      {"GET", "/logs", StreamLogs},
                                      {"GET", "/traffic", StreamTraffic},
                                      {"GET", "/memory", StreamMemory},
                                      {"GET", "/version", Version}};
  return kRoutes;
}

Routes DebugRoutes() {
  static constexpr Route kRoutes[] = {{"PUT", "/debug/gc", ReleaseMemory},
                                      {"GET", "/debug", ShowRuntime}};
  return kRoutes;
}

}  // namespace kestrune::route
