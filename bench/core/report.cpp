#include "bench/core/report.h"

#include <fmt/format.h>

namespace kestrune::bench {
namespace {

void PrintRow(std::string_view name, double value, std::string_view unit, std::string_view goal) {
  const int decimals = value < 10 ? 2 : value < 100 ? 1 : 0;
  fmt::print("  {:<44}{:>9.{}f} {:<7}{}\n", name, value, decimals, unit, goal);
  std::fflush(stdout);
}

}  // namespace

std::vector<double> InTurns(const Effort& effort, const std::vector<Route>& routes,
                            const std::function<double(const Route&)>& measure) {
  std::vector<std::vector<double>> samples(routes.size());
  for (int turn = 0; turn < effort.turns; ++turn) {
    for (size_t i = 0; i < routes.size(); ++i) samples[i].push_back(measure(routes[i]));
  }
  std::vector<double> medians;
  for (auto& route_samples : samples) medians.push_back(Median(std::move(route_samples)));
  return medians;
}

void PrintHeading(std::string_view heading) { fmt::print("\n{}\n", heading); }

void PrintFigure(std::string_view name, double value, std::string_view unit) {
  PrintRow(name, value, unit, "");
}

void PrintAtLeast(std::string_view name, double value, std::string_view unit, double goal) {
  PrintRow(name, value, unit, fmt::format("goal >= {}{}", goal, value >= goal ? "" : "  MISSED"));
}

void PrintAtMost(std::string_view name, double value, std::string_view unit, double goal) {
  PrintRow(name, value, unit, fmt::format("goal <= {}{}", goal, value <= goal ? "" : "  MISSED"));
}

}  // namespace kestrune::bench
