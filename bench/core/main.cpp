// usage: core [--quick] [relay] [footprint] [rules] [protocols] [disguises] [hysteria] [quic]
//             [ipstack] [tun] [wireguard] [openvpn] [v2ray] [connect]
#include <fmt/format.h>

#include <set>

#include "bench/core/cases.h"
#include "platform/this_process.h"
#include "tests/support/mains/sandbox.h"

namespace kestrune::bench {
namespace {

constexpr std::pair<std::string_view, void (*)(const Effort&)> kCases[] = {
    {"relay", MeasureRelay},
    {"footprint", MeasureFootprint},
    {"rules", MeasureRules},
    {"protocols", MeasureProtocols},
    {"disguises", MeasureDisguises},
    {"quic", MeasureQuic},
    {"ipstack", MeasureStack},
    {"tun", MeasureTun},
    {"hysteria", MeasureHysteria},
    {"wireguard", MeasureWireGuard},
    {"openvpn", MeasureOpenVPN},
    {"v2ray", MeasureV2rayTransports},
    {"connect", MeasureConnectTunnels},
};

int Run(std::set<std::string_view> arguments) try {
  const test::Sandbox sandbox;
  const Effort effort = arguments.erase("--quick") > 0 ? Effort{1, 50ms, 50} : Effort();
  for (const auto& [name, measure] : kCases) {
    if (arguments.empty() || arguments.contains(name)) measure(effort);
  }
  return 0;
} catch (const std::exception& failure) {
  fmt::print(stderr, "the benchmark failed: {}\n", failure.what());
  return 1;
}

}  // namespace
}  // namespace kestrune::bench

int main(int argc, char** argv) {
  kestrune::platform::PrepareServerProcess();
  kestrune::platform::ExitNow(kestrune::bench::Run({argv + 1, argv + argc}));
}
