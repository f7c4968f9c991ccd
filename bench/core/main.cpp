// usage: core [--quick] [--record DIR] [footprint] [relay] [rules] [protocols] [disguises]
//             [carriers] [connect] [hysteria] [quic] [ipstack] [tun] [wireguard] [openvpn]
//             [relay-connections]
// --record writes the closing table to DIR/benchmark.md and its chart to DIR/images/benchmark.svg.
// KESTRUNE_BENCH_ROWS="yamux|mieru" measures, of the rows beside a yardstick, only those whose
// names have one of those parts. relay-connections, only the relay's new connections for longer,
// to profile a core, is measured only when named.
#include <fmt/format.h>

#include <set>

#include "bench/core/cases.h"
#include "bench/core/table.h"
#include "platform/files.h"
#include "platform/this_process.h"
#include "tests/support/mains/sandbox.h"
#include "tests/support/result_matchers.h"

namespace kestrune::bench {
namespace {

// The footprint first: a core's start is timed from the fork of this process, which takes the
// longer the more this process has grown.
constexpr std::pair<std::string_view, void (*)(const Effort&)> kCases[] = {
    {"footprint", MeasureFootprint},
    {"relay", MeasureRelay},
    {"rules", MeasureRules},
    {"protocols", MeasureProtocols},
    {"disguises", MeasureDisguises},
    {"carriers", MeasureCarriers},
    {"connect", MeasureConnectTunnels},
    {"hysteria", MeasureHysteria},
    {"quic", MeasureQuic},
    {"ipstack", MeasureStack},
    {"tun", MeasureTun},
    {"wireguard", MeasureWireGuard},
    {"openvpn", MeasureOpenVPN},
    {"relay-connections", MeasureRelayConnections},
};
constexpr std::string_view kOnlyWhenNamed = "relay-connections";

void Record(const std::filesystem::path& folder, const Sitting& sitting) {
  test::Must(platform::WriteFile(folder / "benchmark.md", TableMarkdown(KeptRows(), sitting)));
  test::Must(
      platform::WriteFile(folder / "images" / "benchmark.svg", RatioChart(KeptRows(), sitting)));
}

int Run(std::vector<std::string_view> words) {
  const test::Sandbox sandbox;
  std::optional<std::filesystem::path> record;
  std::set<std::string_view> names;
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "--record" && i + 1 < words.size()) {
      record = std::filesystem::absolute(words[++i]);
    } else {
      names.insert(words[i]);
    }
  }
  const Effort effort = names.erase("--quick") > 0 ? Effort{1, 50ms, 50} : Effort();
  Sitting sitting{.load_at_start = MachineLoad()};
  const TimePoint start = Now();
  // A case that fails leaves the others to be measured; the sitting then fails as a whole.
  for (const auto& [name, measure] : kCases) {
    if (names.empty() ? name == kOnlyWhenNamed : !names.contains(name)) continue;
    try {
      measure(effort);
    } catch (const std::exception& failure) {
      fmt::print(stderr, "\nthe case {} failed: {}\n", name, failure.what());
      sitting.failures.push_back(fmt::format("{}: {}", name, failure.what()));
    }
  }
  sitting.load_at_end = MachineLoad();
  sitting.minutes = std::chrono::duration<double>(Now() - start).count() / 60;
  fmt::print("\n{}", TableText(KeptRows(), sitting));
  std::fflush(stdout);
  if (record) Record(*record, sitting);
  return sitting.failures.empty() ? 0 : 1;
}

}  // namespace
}  // namespace kestrune::bench

int main(int argc, char** argv) {
  kestrune::platform::PrepareServerProcess();
  int status = 1;
  try {
    status = kestrune::bench::Run({argv + 1, argv + argc});
  } catch (const std::exception& failure) {
    fmt::print(stderr, "the benchmark failed: {}\n", failure.what());
  }
  kestrune::platform::ExitNow(status);
}
