#include "Timeline.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "Report.h"

namespace mccache {

namespace {

constexpr int kGridWidth = 840;
constexpr int kMaxColumns = 840;
constexpr int kRows = 60;
constexpr int kRowHeight = 9;
constexpr int kLeft = 70, kTop = 96;
constexpr int kPanelWidth = 110, kPanelGap = 24;

struct Kind {
  char const* colour;
  char const* label;
};
// In the order a cell shows them when several meet in it: a render is what the cache is
// there to avoid, so it shows through everything else.
constexpr Kind kKinds[] = {
    {"#d62728", "rendered"},
    {"#ff7f0e", "waited for another thread's render"},
    {"#1f77b4", "read back from disk"},
    {"#2ca02c", "hit in memory"},
};
constexpr char const* kNotRequested = "#eeeeee";

std::string Escape(std::string const& text) {
  std::string out;
  for (char c : text) {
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

std::string Num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// A column of bars, one per row: the value of each time slice against the largest.
void Panel(std::ostringstream& svg, int x, char const* title, std::vector<double> const& values,
           double max, std::string const& maxLabel, char const* colour,
           std::vector<bool> const* pale = nullptr, char const* paleColour = nullptr) {
  svg << "<text x=\"" << x << "\" y=\"" << kTop - 8 << "\" class=\"small\">" << title
      << "</text>\n";
  svg << "<rect x=\"" << x << "\" y=\"" << kTop << "\" width=\"" << kPanelWidth << "\" height=\""
      << kRows * kRowHeight << "\" fill=\"#fafafa\" stroke=\"#cccccc\"/>\n";
  for (int row = 0; row < kRows; ++row) {
    double const w = max > 0 ? kPanelWidth * std::min(1.0, values[row] / max) : 0;
    if (w > 0)
      svg << "<rect x=\"" << x << "\" y=\"" << kTop + row * kRowHeight << "\" width=\"" << Num(w)
          << "\" height=\"" << kRowHeight - 1 << "\" fill=\""
          << (pale && (*pale)[row] ? paleColour : colour) << "\"/>\n";
  }
  svg << "<text x=\"" << x + kPanelWidth << "\" y=\"" << kTop + kRows * kRowHeight + 14
      << "\" class=\"small\" text-anchor=\"end\">" << Escape(maxLabel) << "</text>\n";
}

} // namespace

std::string TimelineSvg(TimelineRun const& run) {
  unsigned const frames = std::max(1u, run.frames);
  int const columns = static_cast<int>(std::min<unsigned>(frames, kMaxColumns));
  double const cellWidth = double(kGridWidth) / columns;
  uint64_t const span = std::max<uint64_t>(run.micros, 1);
  auto rowOf = [&](uint64_t micros) {
    return static_cast<int>(std::min<uint64_t>(kRows - 1, micros * kRows / span));
  };

  // The strongest outcome per cell; -1: not requested.
  std::vector<int> cells(size_t(kRows) * columns, -1);
  for (TimelineEvent const& e : run.events) {
    int const col = static_cast<int>(uint64_t(e.frame % frames) * columns / frames);
    int& cell = cells[size_t(rowOf(e.micros)) * columns + col];
    int const kind = static_cast<int>(e.served);
    if (cell < 0 || kind < cell)
      cell = kind;
  }
  // Per row, the figures at the end of its slice (the last sample taken in it or before).
  std::vector<double> memory(kRows, 0), disk(kRows, 0), hitRate(kRows, 0);
  std::vector<bool> paused(kRows, false);
  size_t next = 0;
  TimelineSample last{};
  for (int row = 0; row < kRows; ++row) {
    uint64_t const end = span * (row + 1) / kRows;
    while (next < run.samples.size() && run.samples[next].micros <= end)
      last = run.samples[next++];
    memory[row] = double(last.memory_bytes);
    disk[row] = double(last.disk_bytes);
    hitRate[row] = last.done ? 100.0 * double(last.hits) / double(last.done) : 0;
    paused[row] = last.writes_paused;
  }
  double const maxMemory = *std::max_element(memory.begin(), memory.end());
  double const maxDisk =
      std::max(*std::max_element(disk.begin(), disk.end()), double(run.final_disk_bytes));

  int const panels = kLeft + kGridWidth + kPanelGap;
  int const width = panels + 3 * (kPanelWidth + kPanelGap);
  int const height = kTop + kRows * kRowHeight + 60;
  std::ostringstream svg;
  svg << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << width << "\" height=\"" << height
      << "\" viewBox=\"0 0 " << width << " " << height << "\" font-family=\"sans-serif\">\n"
      << "<style>.small{font-size:11px;fill:#333333}.title{font-size:15px;font-weight:bold}"
         "</style>\n"
      << "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n"
      << "<text x=\"" << kLeft << "\" y=\"22\" class=\"title\">" << Escape(run.title)
      << "</text>\n";
  // Legend.
  int lx = kLeft;
  for (Kind const& k : kKinds) {
    svg << "<rect x=\"" << lx << "\" y=\"36\" width=\"12\" height=\"12\" fill=\"" << k.colour
        << "\"/><text x=\"" << lx + 16 << "\" y=\"46\" class=\"small\">" << k.label << "</text>\n";
    lx += 32 + 6 * static_cast<int>(std::string(k.label).size());
  }
  svg << "<rect x=\"" << lx << "\" y=\"36\" width=\"12\" height=\"12\" fill=\"" << kNotRequested
      << "\" stroke=\"#cccccc\"/><text x=\"" << lx + 16
      << "\" y=\"46\" class=\"small\">not requested</text>\n";
  // Axes.
  svg << "<text x=\"" << kLeft << "\" y=\"" << kTop - 8 << "\" class=\"small\">frame 0</text>\n"
      << "<text x=\"" << kLeft + kGridWidth << "\" y=\"" << kTop - 8
      << "\" class=\"small\" text-anchor=\"end\">frame " << frames - 1 << "</text>\n"
      << "<text x=\"" << kLeft + kGridWidth / 2 << "\" y=\"" << kTop - 8
      << "\" class=\"small\" text-anchor=\"middle\">timeline (one column per frame)</text>\n";
  for (int row = 0; row <= kRows; row += 10) {
    double const seconds = double(span) * row / kRows / 1e6;
    svg << "<text x=\"" << kLeft - 6 << "\" y=\"" << kTop + row * kRowHeight + 4
        << "\" class=\"small\" text-anchor=\"end\">" << Num(seconds) << " s</text>\n";
  }
  svg << "<text x=\"14\" y=\"" << kTop + kRows * kRowHeight / 2
      << "\" class=\"small\" transform=\"rotate(-90 14 " << kTop + kRows * kRowHeight / 2
      << ")\" text-anchor=\"middle\">run time (down)</text>\n";
  // Grid.
  svg << "<rect x=\"" << kLeft << "\" y=\"" << kTop << "\" width=\"" << kGridWidth << "\" height=\""
      << kRows * kRowHeight << "\" fill=\"" << kNotRequested << "\"/>\n";
  for (int row = 0; row < kRows; ++row)
    for (int col = 0; col < columns; ++col) {
      int const kind = cells[size_t(row) * columns + col];
      if (kind < 0)
        continue;
      svg << "<rect x=\"" << Num(kLeft + col * cellWidth) << "\" y=\"" << kTop + row * kRowHeight
          << "\" width=\"" << Num(std::max(cellWidth, 1.0)) << "\" height=\"" << kRowHeight
          << "\" fill=\"" << kKinds[kind].colour << "\"/>\n";
    }
  // Panels.
  Panel(svg, panels, "memory", memory, maxMemory, "max " + Bytes(int64_t(maxMemory)), "#9467bd");
  int const diskX = panels + kPanelWidth + kPanelGap;
  Panel(svg, diskX, "disk cache", disk, maxDisk, "max " + Bytes(int64_t(maxDisk)), "#8c564b",
        &paused, "#d9b8b0");
  svg << "<text x=\"" << diskX + kPanelWidth << "\" y=\"" << kTop + kRows * kRowHeight + 28
      << "\" class=\"small\" text-anchor=\"end\">after the run "
      << Escape(Bytes(int64_t(run.final_disk_bytes))) << "</text>\n"
      << "<text x=\"" << diskX + kPanelWidth << "\" y=\"" << kTop + kRows * kRowHeight + 42
      << "\" class=\"small\" text-anchor=\"end\">pale: writes paused by reads</text>\n";
  Panel(svg, panels + 2 * (kPanelWidth + kPanelGap), "hit rate (so far)", hitRate, 100.0, "100%",
        "#17becf");
  svg << "</svg>\n";
  return svg.str();
}

} // namespace mccache
