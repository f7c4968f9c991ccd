// TUN mode: one stream from a client namespace, through the adapter and the engine, to a server
// namespace, beside the kernel routing between the same two namespaces.
#include "base/text.h"
#include "bench/core/cases.h"
#include "bench/core/namespaces.h"
#include "platform/files.h"
#include "tests/support/core/core_process.h"
#include "tests/support/netns/namespace_pair.h"
#include "tests/support/process.h"
#include "tests/support/result_matchers.h"

namespace kestrune::bench {
namespace {

using test::NamespacePair;

std::string TunSettings(std::string_view stack, bool gso) {
  return fmt::format(R"(log-level: error
ipv6: false
rules: ['MATCH,DIRECT']
tun: {{enable: true, stack: {}, gso: {}, auto-route: true, auto-detect-interface: true, inet6-address: []}}
)",
                     stack, gso);
}

double ResidentKiB(int pid) {
  const std::string status = test::Must(platform::ReadFile(fmt::format("/proc/{}/status", pid)));
  return test::Must(ParseInt(Fields(Cut(status, "VmRSS:").after).at(0)));
}

struct Stack {
  std::string_view name;
  bool gso;
  double goal;  // of the kernel's speed
};

}  // namespace

void MeasureTun(const Effort& effort) {
  const NamespacePair pair("bench");
  const std::unique_ptr<Origin> origin = EnterWithOrigin(pair);
  const std::string service = NamespacePair::ServiceAddress().ToString();
  // Bound to the link, a socket passes the adapter's routes by.
  const Route kernel = Plain(origin->port(), service, pair.client_link());
  const Route adapter = Plain(origin->port(), service);

  for (const Stack stack : {Stack{"system", true, 0.5}, Stack{"mixed", true, 0.5},
                            Stack{"gvisor", false, 0.3}, Stack{"gvisor", true, 0.3}}) {
    PrintHeading(fmt::format("TUN, stack {}{}", stack.name, stack.gso ? ", whole segments" : ""));
    test::RunningCore core(TunSettings(stack.name, stack.gso));
    // The log says only what fails; the adapter shows that it works.
    const auto adapter_up = [] {
      return test::RunProgram({"ip", "link", "show", "Corvane"}).has_value();
    };
    const bool settled =
        test::WaitFor([&] { return adapter_up() || Contains(core.Log(), "TUN listening error"); });
    if (!settled || !adapter_up()) {
      fmt::print("  not measured: {}\n", Trim(Cut(core.Log(), "TUN listening error:").after));
      continue;
    }
    const std::vector<double> one = InTurns(effort, {kernel, adapter}, [&](const Route& route) {
      return MegabytesPerSecond(route, 1, effort.length);
    });
    PrintFigure("one stream, kernel routing", one[0], "MB/s");
    PrintFigure("one stream, through the adapter", one[1], "MB/s");
    PrintBeside({fmt::format("TUN, stack {}{}", stack.name, stack.gso ? ", whole segments" : ""),
                 one[1], "kernel routing", one[0], stack.goal});

    const int count = std::min(effort.idle_connections, 1000);
    const double before = ResidentKiB(core.pid());
    const std::vector<Socket> idle = IdleConnections(adapter, count);
    PrintAtMost("memory per idle flow", (ResidentKiB(core.pid()) - before) / count, "KiB", 16);
  }
}

}  // namespace kestrune::bench
