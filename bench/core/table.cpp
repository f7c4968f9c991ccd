#include "bench/core/table.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "base/text.h"

namespace kestrune::bench {
namespace {

std::string Speed(double value) {
  return fmt::format("{:.{}f}", value, value < 10 ? 2 : value < 100 ? 1 : 0);
}

// Three figures, so that a ratio just short of its goal never reads as the goal itself.
std::string Ratio(double value) {
  return value >= 100 ? fmt::format("{:.0f}", value) : fmt::format("{:.3g}", value);
}

std::string Goal(const Row& row) { return row.goal ? fmt::format("{}", *row.goal) : ""; }

std::string Met(const Row& row) {
  if (!row.goal) return "";
  return row.met() ? "yes" : "no";
}

std::string Conditions(const Sitting& sitting) {
  const long minutes = std::lround(sitting.minutes);
  return fmt::format(
      "{} processors, a load of {:.1f} at the start and {:.1f} at the end, over {} minute{}",
      std::thread::hardware_concurrency(), sitting.load_at_start, sitting.load_at_end, minutes,
      minutes == 1 ? "" : "s");
}

std::string Escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::string TableText(const std::vector<Row>& rows, const Sitting& sitting) {
  size_t name_width = 3, pair_width = 6;
  for (const Row& row : rows) {
    name_width = std::max(name_width, row.name.size());
    pair_width = std::max(pair_width, row.pair.size());
  }
  std::string text =
      fmt::format("Each protocol and layer beside its pair ({})\n\n", Conditions(sitting));
  const auto line = [&](std::string_view name, std::string_view ours, std::string_view pair,
                        std::string_view theirs, std::string_view ratio, std::string_view goal,
                        std::string_view met) {
    text += fmt::format("  {:<{}}  {:>10}  {:<{}}  {:>12}  {:>7}  {:>5}  {}\n", name, name_width,
                        ours, pair, pair_width, theirs, ratio, goal, met);
  };
  line("row", "ours, MB/s", "beside", "theirs, MB/s", "ratio", "goal", "met");
  for (const Row& row : rows) {
    line(row.name, Speed(row.ours), row.pair, Speed(row.theirs), Ratio(row.ratio()), Goal(row),
         Met(row));
  }
  for (const std::string& failure : sitting.failures) {
    text += fmt::format("  not measured, the case {}\n", failure);
  }
  return text;
}

std::string TableMarkdown(const std::vector<Row>& rows, const Sitting& sitting) {
  std::string text = fmt::format(R"(# Speed beside other programs

`./dev bench` writes this page and [its chart](images/benchmark.svg). Each row is one stream (or
as many as it says) through our client and server to a local origin, beside the pair of other
programs that speak the same protocol, or beside our own Trojan pair where no other program here
does. Both are measured in turns in the same sitting, and each figure is the median of its turns.
Where a row names "our client", the server is the other program's. The goal is the ratio that the
project set for the row, where it set one. ShadowsocksR, the GOST relay and AmneziaWG have no row:
nothing here serves them but the few lines that their own tests answer with. The origin serves
from a process of its own, as a server elsewhere would: the program that connects holds only its
own ends of its connections, as a user's program does, which is what the app's search for the
program behind each new connection looks through.

This sitting: {}.

| row | ours, MB/s | beside | theirs, MB/s | ratio | goal | met |
|---|--:|---|--:|--:|--:|---|
)",
                                 Conditions(sitting));
  for (const Row& row : rows) {
    text += fmt::format("| {} | {} | {} | {} | {} | {} | {} |\n", row.name, Speed(row.ours),
                        row.pair, Speed(row.theirs), Ratio(row.ratio()), Goal(row), Met(row));
  }
  if (!sitting.failures.empty()) {
    text += "\nNot measured in this sitting:\n\n";
    for (const std::string& failure : sitting.failures) text += fmt::format("- {}\n", failure);
  }
  return text + "\n![The ratio of each row, with its goal](images/benchmark.svg)\n";
}

std::string RatioChart(const std::vector<Row>& rows, const Sitting& sitting) {
  constexpr double kWidth = 1000, kLabels = 360, kPlotEnd = 880, kTop = 128, kRowHeight = 36;
  // Powers of ten that hold every ratio and goal, and 1.
  double low = 0, high = 0;
  for (const Row& row : rows) {
    for (const double value : {row.ratio(), row.goal.value_or(1)}) {
      if (value <= 0 || !std::isfinite(value)) continue;
      low = std::min(low, std::floor(std::log10(value)));
      high = std::max(high, std::ceil(std::log10(value)));
    }
  }
  // Room on both sides of 1, whatever the rows.
  low = std::min(low, -1.0);
  high = std::max(high, 1.0);
  const auto x = [&](double value) {
    const double at = std::clamp(std::log10(std::max(value, 1e-9)), low, high);
    return kLabels + (at - low) / (high - low) * (kPlotEnd - kLabels);
  };
  const double height = kTop + kRowHeight * static_cast<double>(rows.size()) + 40;

  std::string svg = fmt::format(
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="{0}" height="{1}" viewBox="0 0 {0} {1}" font-family="Inter, 'DejaVu Sans', sans-serif">
<rect width="100%" height="100%" fill="#ffffff"/>
<text x="16" y="30" font-size="19" font-weight="600" fill="#1d2433">Each protocol and layer beside its pair</text>
<text x="16" y="52" font-size="12.5" fill="#5a6272">Our MB/s over theirs, on a logarithmic scale: right of the line at 1 is faster.</text>
<text x="16" y="70" font-size="12.5" fill="#5a6272">{2}.</text>
<rect x="16" y="84" width="12" height="12" rx="2" fill="#2f8f5b"/><text x="34" y="94.5" font-size="12" fill="#333">goal met</text>
<rect x="108" y="84" width="12" height="12" rx="2" fill="#c8473b"/><text x="126" y="94.5" font-size="12" fill="#333">goal missed</text>
<rect x="214" y="84" width="12" height="12" rx="2" fill="#6f86b0"/><text x="232" y="94.5" font-size="12" fill="#333">no goal set</text>
<line x1="330" y1="82" x2="330" y2="98" stroke="#d9822b" stroke-width="3"/><text x="338" y="94.5" font-size="12" fill="#333">the goal</text>
)",
      kWidth, height, Escaped(Conditions(sitting)));

  for (size_t i = 0; i < rows.size(); ++i) {
    if (i % 2 == 1) {
      svg += fmt::format(R"(<rect x="0" y="{}" width="{}" height="{}" fill="#f3f5f8"/>)"
                         "\n",
                         kTop + kRowHeight * i, kWidth, kRowHeight);
    }
  }
  // The scale: a line at each power of ten, fainter ones at 2 and 5 times it.
  for (double power = low; power <= high; ++power) {
    for (const double step : {1.0, 2.0, 5.0}) {
      const double value = step * std::pow(10, power);
      if (std::log10(value) > high + 1e-9) break;
      const bool major = step == 1;
      svg += fmt::format(
          R"(<line x1="{0:.1f}" y1="{1}" x2="{0:.1f}" y2="{2}" stroke="{3}" stroke-width="{4}"/>)"
          "\n",
          x(value), kTop - 2, height - 36,
          value == 1 ? "#1d2433"
          : major    ? "#c3c9d4"
                     : "#e3e7ed",
          value == 1 ? 1.5 : 1);
      if (major || high - low <= 2) {
        for (const double y : {kTop - 8, height - 20}) {
          svg += fmt::format(
              R"(<text x="{:.1f}" y="{}" font-size="11" fill="#5a6272" text-anchor="middle">{}</text>)"
              "\n",
              x(value), y, fmt::format("{:g}×", value));
        }
      }
    }
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    const double top = kTop + kRowHeight * i;
    const char* colour = !row.goal ? "#6f86b0" : row.met() ? "#2f8f5b" : "#c8473b";
    const double from = x(std::min(1.0, row.ratio())), to = x(std::max(1.0, row.ratio()));
    svg += fmt::format(
        R"(<text x="16" y="{:.1f}" font-size="13" fill="#1d2433">{}</text>)"
        R"(<text x="16" y="{:.1f}" font-size="10.5" fill="#6a7282">ours {} MB/s, {} {} MB/s</text>)"
        "\n",
        top + 15, Escaped(row.name), top + 29, Speed(row.ours), Escaped(row.pair),
        Speed(row.theirs));
    svg +=
        fmt::format(R"(<rect x="{:.1f}" y="{:.1f}" width="{:.1f}" height="16" rx="2" fill="{}"/>)"
                    "\n",
                    from, top + 10, std::max(to - from, 1.5), colour);
    if (row.goal) {
      svg += fmt::format(
          R"(<line x1="{0:.1f}" y1="{1:.1f}" x2="{0:.1f}" y2="{2:.1f}" stroke="#d9822b" stroke-width="3"/>)"
          "\n",
          x(*row.goal), top + 5, top + 31);
    }
    svg += fmt::format(
        R"(<text x="{}" y="{:.1f}" font-size="13" font-weight="600" fill="{}">{}×</text>)"
        "\n",
        kPlotEnd + 16, top + 23, colour, Ratio(row.ratio()));
  }
  return svg + "</svg>\n";
}

}  // namespace kestrune::bench
