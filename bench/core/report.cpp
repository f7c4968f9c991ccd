/*
 * Prints measurements as aligned rows, judges some against goals, and keeps the comparison rows
 * for later reading. CompareSpeeds drives the rest: it filters the subjects, has InTurns measure
 * the yardstick and the remaining subjects alternately, prints the medians, then passes each pair
 * to PrintBeside. That prints the ratio and appends the row to one process-wide list, which
 * KeptRows exposes. Nothing here locks that list.
 */
#include "bench/core/report.h"

#include <fmt/format.h>

#include <cstdlib>
#include <stdexcept>

#include "base/text.h"

namespace kestrune::bench {
namespace {

void PrintRow(std::string_view name, double value, std::string_view unit, std::string_view goal) {
  // Fewer decimals as values grow: 9.5 prints as 9.50, 42.31 as 42.3 and 512.7 as 513.
  const int decimals = value < 10 ? 2 : value < 100 ? 1 : 0;
  fmt::print("  {:<60}{:>9.{}f} {:<7}{}\n", name, value, decimals, unit, goal);
  std::fflush(stdout);
}

// Built on the first call and returned by reference, so PrintBeside and KeptRows work on the same
// vector.
std::vector<Row>& Rows() {
  static std::vector<Row> rows;
  return rows;
}

// Whether the row is one of those that KESTRUNE_BENCH_ROWS names by parts of their names, apart
// by "|"; with none named, every row is.
bool Chosen(std::string_view row) {
  const char* const named = std::getenv("KESTRUNE_BENCH_ROWS");
  // A variable that is set but empty counts as unset.
  if (named == nullptr || *named == 0) return true;
  for (const std::string_view part : Split(named, "|")) {
    if (row.find(part) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::vector<double> InTurns(const Effort& effort, const std::vector<Route>& routes,
                            const std::function<double(const Route&)>& measure, int times) {
  std::vector<std::vector<double>> samples(routes.size());
  // With 5 turns and `times` 3, each route gets 15 samples.
  for (int turn = 0; turn < times * effort.turns; ++turn) {
    for (size_t i = 0; i < routes.size(); ++i) samples[i].push_back(measure(routes[i]));
  }
  std::vector<double> medians;
  for (auto& route_samples : samples) medians.push_back(Median(std::move(route_samples)));
  return medians;
}

// Shown at once, so that what is measured next can be told from the outside.
void PrintHeading(std::string_view heading) {
  fmt::print("\n{}\n", heading);
  std::fflush(stdout);
}

void PrintFigure(std::string_view name, double value, std::string_view unit) {
  PrintRow(name, value, unit, "");
}

void PrintAtLeast(std::string_view name, double value, std::string_view unit, double goal) {
  // The unrounded value is compared, so 0.996 against a goal of 1 shows as 1.00 and still says
  // MISSED.
  PrintRow(name, value, unit, fmt::format("goal >= {}{}", goal, value >= goal ? "" : "  MISSED"));
}

void PrintAtMost(std::string_view name, double value, std::string_view unit, double goal) {
  PrintRow(name, value, unit, fmt::format("goal <= {}{}", goal, value <= goal ? "" : "  MISSED"));
}

void PrintBeside(Row row) {
  const std::string against = fmt::format("{}, against {}", row.name, row.pair);
  if (row.goal) {
    PrintAtLeast(against, row.ratio(), "x", *row.goal);
  } else {
    PrintFigure(against, row.ratio(), "x");
  }
  // Moved last, since the lines above still read the row.
  Rows().push_back(std::move(row));
}

const std::vector<Row>& KeptRows() { return Rows(); }

void CompareSpeeds(const Effort& effort, std::string_view heading, const Subject& yardstick,
                   const std::vector<Subject>& all_subjects, int streams) {
  std::vector<Subject> subjects;
  for (const Subject& subject : all_subjects) {
    if (Chosen(subject.name)) subjects.push_back(subject);
  }
  if (subjects.empty()) return;
  // The yardstick takes index 0, so subjects[i] is at i + 1 in both `routes` and `speeds`.
  std::vector<Route> routes = {yardstick.route};
  for (const Subject& subject : subjects) routes.push_back(subject.route);
  PrintHeading(heading);
  const std::vector<double> speeds = InTurns(effort, routes, [&](const Route& route) {
    try {
      return MegabytesPerSecond(route, streams, effort.length);
    } catch (const std::exception& failure) {
      // Say which of them failed.
      const auto i = static_cast<size_t>(&route - routes.data());
      // InTurns passes references to the elements of `routes` itself, which makes the pointer
      // difference a valid index: 2 means subjects[1]. Passing copies would break this.
      throw std::runtime_error(
          fmt::format("{}: {}", i == 0 ? yardstick.name : subjects[i - 1].name, failure.what()));
    }
  });
  PrintFigure(yardstick.name, speeds[0], "MB/s");
  for (size_t i = 0; i < subjects.size(); ++i) PrintFigure(subjects[i].name, speeds[i + 1], "MB/s");
  for (size_t i = 0; i < subjects.size(); ++i) {
    PrintBeside({.name = subjects[i].name,
                 .ours = speeds[i + 1],
                 .pair = yardstick.name,
                 .theirs = speeds[0],
                 .goal = subjects[i].goal});
  }
}

}  // namespace kestrune::bench
