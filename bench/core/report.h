// Taking measurements in turns, printing them beside their goals, and keeping the rows of the
// closing table.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/core/load.h"

namespace kestrune::bench {

struct Effort {
  int turns = 5;
  Duration length = 1s;
  int idle_connections = 5000;
};

// The median for each route. The routes take turns, so that a busy moment hits them alike; a row
// whose turns swing too far for the effort's few to give a steady median takes `times` as many.
std::vector<double> InTurns(const Effort& effort, const std::vector<Route>& routes,
                            const std::function<double(const Route&)>& measure, int times = 1);

void PrintHeading(std::string_view heading);
void PrintFigure(std::string_view name, double value, std::string_view unit);
void PrintAtLeast(std::string_view name, double value, std::string_view unit, double goal);
void PrintAtMost(std::string_view name, double value, std::string_view unit, double goal);

// A protocol or layer of ours beside the pair that it is measured against, both in MB/s.
struct Row {
  std::string name;
  double ours = 0;
  std::string pair;
  double theirs = 0;
  // The least that ours / theirs should be, where the project has set it.
  std::optional<double> goal;

  double ratio() const { return ours / theirs; }
  bool met() const { return !goal || ratio() >= *goal; }
};

// Prints the ratio under the current heading, and keeps the row for the table.
void PrintBeside(Row row);
// Every row kept so far, in the order of their measuring.
const std::vector<Row>& KeptRows();

// What is measured beside a yardstick: a route, its name in the table, and its goal.
struct Subject {
  std::string name;
  Route route;
  std::optional<double> goal = std::nullopt;
};

// `streams` at once through the yardstick and through each subject, in turns, printed under
// `heading` and kept as rows. Where KESTRUNE_BENCH_ROWS names rows by parts of their names, apart
// by "|", only those subjects are measured, and none of a heading that has none of them.
void CompareSpeeds(const Effort& effort, std::string_view heading, const Subject& yardstick,
                   const std::vector<Subject>& subjects, int streams = 1);

}  // namespace kestrune::bench
