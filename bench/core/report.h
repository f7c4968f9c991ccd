// Taking measurements in turns, and printing them beside their goals.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "bench/core/load.h"

namespace kestrune::bench {

struct Effort {
  int turns = 5;
  Duration length = 1s;
  int idle_connections = 5000;
};

// The median for each route. The routes take turns, so that a busy moment hits them alike.
std::vector<double> InTurns(const Effort& effort, const std::vector<Route>& routes,
                            const std::function<double(const Route&)>& measure);

void PrintHeading(std::string_view heading);
void PrintFigure(std::string_view name, double value, std::string_view unit);
void PrintAtLeast(std::string_view name, double value, std::string_view unit, double goal);
void PrintAtMost(std::string_view name, double value, std::string_view unit, double goal);

}  // namespace kestrune::bench
