#include "tests/support/core/core_usage.h"

#include <algorithm>

#include "core/runtime/task.h"
#include "platform/files.h"
#include "platform/this_process.h"
#include "tests/support/leak_check.h"
#include "tests/support/wait_for.h"

namespace kestrune::test {
namespace {

// A figure of the system's for a process, such as "RssAnon" in kB or "Threads".
int64_t ProcessFigure(int pid, std::string_view name) {
  const std::string status = Must(platform::ReadFile(fmt::format("/proc/{}/status", pid)));
  for (const std::string_view line : Split(status, "\n")) {
    const CutText cut = Cut(line, ":");
    if (cut.before != name) continue;
    const std::vector<std::string_view> words = Fields(cut.after);
    const int64_t figure = Must(ParseInt<int64_t>(words.at(0)));
    return words.size() > 1 && words[1] == "kB" ? figure << 10 : figure;
  }
  ADD_FAILURE() << "no " << name << " in " << status;
  return 0;
}

// The tasks that are more than before, or fewer, by where they were started.
std::string Changes(const Usage& before, const Usage& now) {
  std::map<std::string, int64_t> change = now.sites;
  for (const auto& [site, count] : before.sites) change[site] -= count;
  std::string text;
  for (const auto& [site, count] : change) {
    if (count != 0) text += fmt::format("  {:+} {}\n", count, site);
  }
  return text;
}

int64_t UdpWorkersStarted(const Usage& before, const Usage& now) {
  if (now.workers.empty()) return 0;
  const auto earlier = before.sites.find(now.workers);
  const int64_t started =
      now.sites.at(now.workers) - (earlier != before.sites.end() ? earlier->second : 0);
  return std::clamp<int64_t>(started, 0, std::max<size_t>(LoopCount(), 4));
}

// What a core keeps on purpose on its heap once its connections have ended, whatever the length
// of the run: each loop's spare buffers, up to three of every pooled size from 64 bytes to
// 256 KiB (1.5 MiB); each loop's room for a burst of datagrams, eight of the largest (512 KiB),
// made once it has read from a UDP socket and counted whole, though only what was received into
// is in memory; the spares shared by all threads, up to 128 of each size from 512 bytes to 4 KiB
// (960 KiB) and 512 KiB of each larger pooled size (3 MiB); each thread's cache in the allocator,
// up to seven blocks of each of its 64 sizes to 1 KiB (about 230 KiB), which the heap's figures
// count as in use; and the caches bounded by time or count, such as the replay windows, sessions to
// resume and idle pooled connections.
int64_t HeapSlack(const ApiClient& api, const Usage& now) {
  if (platform::IsMemoryChecked()) return INT64_MAX / 2;
  constexpr int64_t kSpareBuffers = 3 * 64 * ((256 << 10) / 64 * 2 - 1);
  constexpr int64_t kDatagramRoom = 8 * (64 << 10);
  constexpr int64_t kSharedSpares = 128 * 512 * (1 + 2 + 4 + 8) + 6 * (512 << 10);
  constexpr int64_t kThreadCache = 7 * 16 * (64 * 65 / 2);
  constexpr int64_t kBoundedCaches = 8 << 20;
  const int64_t loops = api.Json("/debug")["loops"].AsInt();
  return loops * (kSpareBuffers + kDatagramRoom) + kSharedSpares + now.threads * kThreadCache +
         kBoundedCaches;
}

// Beyond the heap: the pages that each loop's 32 spare fibers keep at the top of their stacks
// once they have given the rest back, and the allocator's pages that hold free blocks beside
// ones in use, which it can't give back, and which depend on what was in use at the busiest,
// not on how long it lasted.
int64_t MemorySlack(const ApiClient& api, const Usage& now) {
  if (platform::IsMemoryChecked()) return INT64_MAX / 2;
  constexpr int64_t kSpareStacks = 32 * (8 << 10);
  constexpr int64_t kPartUsedPages = 16 << 20;
  const int64_t loops = api.Json("/debug")["loops"].AsInt();
  return HeapSlack(api, now) + loops * kSpareStacks + kPartUsedPages;
}

}  // namespace

Usage UsageOf(RunningCore& core, const ApiClient& api) {
  core.Call("forceGc");
  const Value figures = api.Json("/debug");
  // The owner search keeps a few descriptors open to be quick, bounded by its threads.
  Usage usage{figures["tasks"].AsInt(),
              int64_t(DescriptorCount(core.pid())) - figures["lookup-descriptors"].AsInt(),
              ProcessFigure(core.pid(), "RssAnon"),
              figures["heap-in-use"].AsInt(),
              ProcessFigure(core.pid(), "Threads"),
              {},
              {}};
  int64_t oldest = -1;
  for (const Value& site : figures["task-sites"].AsList()) {
    const std::string& name = site["site"].AsString();
    usage.sites[name] = site["count"].AsInt();
    if (name.starts_with("core/Corvane/tunnel/udp_path.cpp:") && site["oldest"].AsInt() > oldest) {
      oldest = site["oldest"].AsInt();
      usage.workers = name;
    }
  }
  return usage;
}

std::string SizeOf(const ApiClient& api, size_t sites_shown) {
  const Value figures = api.Json("/debug");
  std::string text =
      fmt::format("tasks {}, memory {} MiB (heap {} MiB in use, {} MiB free)",
                  figures["tasks"].AsInt(), figures["memory"].AsInt() >> 20,
                  figures["heap-in-use"].AsInt() >> 20, figures["heap-free"].AsInt() >> 20);
  const ValueList& sites = figures["task-sites"].AsList();
  for (size_t i = 0; i < std::min(sites_shown, sites.size()); ++i) {
    text += fmt::format("\n    {} {} (oldest {} s)", sites[i]["count"].AsInt(),
                        sites[i]["site"].AsString(), sites[i]["oldest"].AsInt());
  }
  return text;
}

void ExpectBackAt(const Usage& before, RunningCore& core, const ApiClient& api, Duration patience) {
  Usage now;
  int64_t heap_slack = 0;
  int64_t memory_slack = 0;
  const bool back = WaitFor(
      [&] {
        // A UDP session would last another minute.
        const Value open = core.Call("getConnections");
        for (const Value& conn : open["connections"].AsList()) {
          if (conn["metadata"]["network"] == "udp") core.Call("closeConnection", conn["id"]);
        }
        now = UsageOf(core, api);
        heap_slack = HeapSlack(api, now);
        memory_slack = MemorySlack(api, now);
        return now.tasks <= before.tasks + UdpWorkersStarted(before, now) &&
               now.descriptors <= before.descriptors && now.heap <= before.heap + heap_slack &&
               now.memory <= before.memory + memory_slack;
      },
      patience);
  const std::string figures = fmt::format(
      "tasks {} -> {} ({} of them the dispatcher's workers), descriptors {} -> {}, heap in use "
      "{} -> {} MiB (allowed {} more), memory of its own {} -> {} MiB (allowed {} more), "
      "threads {} -> {}; now {}\n{}",
      before.tasks, now.tasks, UdpWorkersStarted(before, now), before.descriptors, now.descriptors,
      before.heap >> 20, now.heap >> 20, heap_slack >> 20, before.memory >> 20, now.memory >> 20,
      memory_slack >> 20, before.threads, now.threads, SizeOf(api), Changes(before, now));
  fmt::print("{}", figures);
  EXPECT_TRUE(back) << figures << ToJson(core.Call("getConnections")).substr(0, 4000);
}
}  // namespace kestrune::test
