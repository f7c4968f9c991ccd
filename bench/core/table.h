// The closing table of a sitting: every row beside its pair, as text, as Markdown for docs/, and as
// a chart of the ratios.
#pragma once

#include <string>
#include <vector>

#include "bench/core/report.h"

namespace kestrune::bench {

// What the table says of the sitting as a whole.
struct Sitting {
  double load_at_start = 0;
  double load_at_end = 0;
  double minutes = 0;
  std::vector<std::string> failures;  // of the cases that could not be measured
};

std::string TableText(const std::vector<Row>& rows, const Sitting& sitting);
std::string TableMarkdown(const std::vector<Row>& rows, const Sitting& sitting);
// An SVG of horizontal bars: each row's ratio on a logarithmic scale around 1, its goal marked.
std::string RatioChart(const std::vector<Row>& rows, const Sitting& sitting);

}  // namespace kestrune::bench
