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
    {"#9467bd", "fetched from the shared tier"},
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

// The panels' left edge, and the picture's size.
constexpr int kPanelsLeft = kLeft + kGridWidth + kPanelGap;
constexpr int kWidth = kPanelsLeft + 3 * (kPanelWidth + kPanelGap);
constexpr int kHeight = kTop + kRows * kRowHeight + 60;

// One column per frame (frames share a column past kMaxColumns), one row per slice of the
// run's time.
struct Grid {
  unsigned frames;
  int columns;
  double cell_width;
  uint64_t span; // the run's length, at least 1
  int RowOf(uint64_t micros) const {
    return static_cast<int>(std::min<uint64_t>(kRows - 1, micros * kRows / span));
  }
};

Grid GridOf(TimelineRun const& run) {
  unsigned const frames = std::max(1u, run.frames);
  int const columns = static_cast<int>(std::min<unsigned>(frames, kMaxColumns));
  return {frames, columns, double(kGridWidth) / columns, std::max<uint64_t>(run.micros, 1)};
}

// The strongest outcome per cell; -1: not requested.
std::vector<int> CellOutcomes(TimelineRun const& run, Grid const& g) {
  std::vector<int> cells(size_t(kRows) * g.columns, -1);
  for (TimelineEvent const& e : run.events) {
    int const col = static_cast<int>(uint64_t(e.frame % g.frames) * g.columns / g.frames);
    int& cell = cells[size_t(g.RowOf(e.micros)) * g.columns + col];
    int const kind = static_cast<int>(e.served);
    if (cell < 0 || kind < cell)
      cell = kind;
  }
  return cells;
}

struct RowFigures {
  std::vector<double> memory, disk, hit_rate;
  std::vector<bool> paused; // background writes held back
};

// Per row, the figures at the end of its slice (the last sample taken in it or before).
RowFigures FiguresByRow(TimelineRun const& run, uint64_t span) {
  RowFigures f{std::vector<double>(kRows, 0), std::vector<double>(kRows, 0),
               std::vector<double>(kRows, 0), std::vector<bool>(kRows, false)};
  size_t next = 0;
  TimelineSample last{};
  for (int row = 0; row < kRows; ++row) {
    uint64_t const end = span * (row + 1) / kRows;
    while (next < run.samples.size() && run.samples[next].micros <= end)
      last = run.samples[next++];
    f.memory[row] = double(last.memory_bytes);
    f.disk[row] = double(last.disk_bytes);
    f.hit_rate[row] = last.done ? 100.0 * double(last.hits) / double(last.done) : 0;
    f.paused[row] = last.writes_paused;
  }
  return f;
}

void Header(std::ostringstream& svg, std::string const& title) {
  svg << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << kWidth << "\" height=\"" << kHeight
      << "\" viewBox=\"0 0 " << kWidth << " " << kHeight << "\" font-family=\"sans-serif\">\n"
      << "<style>.small{font-size:11px;fill:#333333}.title{font-size:15px;font-weight:bold}"
         "</style>\n"
      << "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n"
      << "<text x=\"" << kLeft << "\" y=\"22\" class=\"title\">" << Escape(title) << "</text>\n";
}

void Legend(std::ostringstream& svg) {
  int lx = kLeft;
  for (Kind const& k : kKinds) {
    svg << "<rect x=\"" << lx << "\" y=\"36\" width=\"12\" height=\"12\" fill=\"" << k.colour
        << "\"/><text x=\"" << lx + 16 << "\" y=\"46\" class=\"small\">" << k.label << "</text>\n";
    lx += 32 + 6 * static_cast<int>(std::string(k.label).size());
  }
  svg << "<rect x=\"" << lx << "\" y=\"36\" width=\"12\" height=\"12\" fill=\"" << kNotRequested
      << "\" stroke=\"#cccccc\"/><text x=\"" << lx + 16
      << "\" y=\"46\" class=\"small\">not requested</text>\n";
}

// Frames across the top, run time down the side.
void Axes(std::ostringstream& svg, Grid const& g) {
  svg << "<text x=\"" << kLeft << "\" y=\"" << kTop - 8 << "\" class=\"small\">frame 0</text>\n"
      << "<text x=\"" << kLeft + kGridWidth << "\" y=\"" << kTop - 8
      << "\" class=\"small\" text-anchor=\"end\">frame " << g.frames - 1 << "</text>\n"
      << "<text x=\"" << kLeft + kGridWidth / 2 << "\" y=\"" << kTop - 8
      << "\" class=\"small\" text-anchor=\"middle\">timeline (one column per frame)</text>\n";
  for (int row = 0; row <= kRows; row += 10) {
    double const seconds = double(g.span) * row / kRows / 1e6;
    svg << "<text x=\"" << kLeft - 6 << "\" y=\"" << kTop + row * kRowHeight + 4
        << "\" class=\"small\" text-anchor=\"end\">" << Num(seconds) << " s</text>\n";
  }
  svg << "<text x=\"14\" y=\"" << kTop + kRows * kRowHeight / 2
      << "\" class=\"small\" transform=\"rotate(-90 14 " << kTop + kRows * kRowHeight / 2
      << ")\" text-anchor=\"middle\">run time (down)</text>\n";
}

// The grid on the not-requested colour, with a rectangle per requested cell.
void Cells(std::ostringstream& svg, Grid const& g, std::vector<int> const& cells) {
  svg << "<rect x=\"" << kLeft << "\" y=\"" << kTop << "\" width=\"" << kGridWidth << "\" height=\""
      << kRows * kRowHeight << "\" fill=\"" << kNotRequested << "\"/>\n";
  for (int row = 0; row < kRows; ++row)
    for (int col = 0; col < g.columns; ++col) {
      int const kind = cells[size_t(row) * g.columns + col];
      if (kind < 0)
        continue;
      svg << "<rect x=\"" << Num(kLeft + col * g.cell_width) << "\" y=\"" << kTop + row * kRowHeight
          << "\" width=\"" << Num(std::max(g.cell_width, 1.0)) << "\" height=\"" << kRowHeight
          << "\" fill=\"" << kKinds[kind].colour << "\"/>\n";
    }
}

// Memory, disk cache and hit rate beside the grid, row by row.
void Panels(std::ostringstream& svg, RowFigures const& f, uint64_t finalDiskBytes) {
  double const maxMemory = *std::max_element(f.memory.begin(), f.memory.end());
  double const maxDisk =
      std::max(*std::max_element(f.disk.begin(), f.disk.end()), double(finalDiskBytes));
  Panel(svg, kPanelsLeft, "memory", f.memory, maxMemory, "max " + Bytes(int64_t(maxMemory)),
        "#9467bd");
  int const diskX = kPanelsLeft + kPanelWidth + kPanelGap;
  Panel(svg, diskX, "disk cache", f.disk, maxDisk, "max " + Bytes(int64_t(maxDisk)), "#8c564b",
        &f.paused, "#d9b8b0");
  svg << "<text x=\"" << diskX + kPanelWidth << "\" y=\"" << kTop + kRows * kRowHeight + 28
      << "\" class=\"small\" text-anchor=\"end\">after the run "
      << Escape(Bytes(int64_t(finalDiskBytes))) << "</text>\n"
      << "<text x=\"" << diskX + kPanelWidth << "\" y=\"" << kTop + kRows * kRowHeight + 42
      << "\" class=\"small\" text-anchor=\"end\">pale: writes paused by reads</text>\n";
  Panel(svg, kPanelsLeft + 2 * (kPanelWidth + kPanelGap), "hit rate (so far)", f.hit_rate, 100.0,
        "100%", "#17becf");
}

} // namespace

std::string TimelineSvg(TimelineRun const& run) {
  Grid const grid = GridOf(run);
  std::ostringstream svg;
  Header(svg, run.title);
  Legend(svg);
  Axes(svg, grid);
  Cells(svg, grid, CellOutcomes(run, grid));
  Panels(svg, FiguresByRow(run, grid.span), run.final_disk_bytes);
  svg << "</svg>\n";
  return svg.str();
}

} // namespace mccache
