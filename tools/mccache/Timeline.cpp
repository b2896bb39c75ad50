#include "Timeline.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <sstream>

#include "Report.h"

namespace mccache {

namespace {

constexpr int kGridWidth = 840;
constexpr int kMaxColumns = 840;
constexpr int kRows = 60;
constexpr int kRowHeight = 9;
constexpr int kLeft = 70, kTop = 96;
constexpr int kPanelWidth = 110, kPanelGap = 28;
// The files written per row, a narrow strip beside the disk cache's size.
constexpr int kStripGap = 6, kStripWidth = 36;

struct Kind {
  char const* colour;
  char const* label;
};
// Indexed by Served.
constexpr Kind kKinds[] = {
    {"#d62728", "rendered"},
    {"#ff7f0e", "waited for another thread's render"},
    {"#bcbd22", "waited for another machine's render"},
    {"#e377c2", "fetched from the shared tier"},
    {"#1f77b4", "read back from disk"},
    {"#2ca02c", "hit in memory"},
};
constexpr char const* kNotRequested = "#eeeeee";
// The panels: a strong shade for what the run did, a pale one for the rest of the bar.
constexpr char const* kMemory = "#9467bd";
constexpr char const* kMemoryUnwritten = "#cbb8e0";
constexpr char const* kBudget = "#222222";
constexpr char const* kDiskWritten = "#8c564b";
constexpr char const* kDiskAdopted = "#d9c3bd";
constexpr char const* kWrites = "#5c3a32";
constexpr char const* kHitRate = "#17becf";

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

// The picture's layout: the grid, then the memory, disk cache and hit rate panels.
constexpr int kMemoryX = kLeft + kGridWidth + kPanelGap;
constexpr int kDiskX = kMemoryX + kPanelWidth + kPanelGap;
constexpr int kStripX = kDiskX + kPanelWidth + kStripGap;
constexpr int kHitRateX = kStripX + kStripWidth + kPanelGap;
constexpr int kWidth = kHitRateX + kPanelWidth + kPanelGap;
constexpr int kBottom = kTop + kRows * kRowHeight; // of the grid and the panels
constexpr int kHeight = kBottom + 64;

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

// Per row, the figures at the end of its slice (the last sample taken in it or before), and
// the files written during it.
struct RowFigures {
  std::vector<double> memory, unwritten, disk, hit_rate, written;
};

RowFigures FiguresByRow(TimelineRun const& run, uint64_t span) {
  std::vector<double> const zeros(kRows, 0);
  RowFigures f{zeros, zeros, zeros, zeros, zeros};
  size_t next = 0;
  TimelineSample last{};
  uint64_t writtenBefore = 0;
  for (int row = 0; row < kRows; ++row) {
    uint64_t const end = span * (row + 1) / kRows;
    while (next < run.samples.size() && run.samples[next].micros <= end)
      last = run.samples[next++];
    f.memory[row] = double(last.memory_bytes);
    // Renders waiting for their write are held in memory until it is done.
    f.unwritten[row] = double(std::min(last.unwritten_bytes, last.memory_bytes));
    f.disk[row] = double(last.disk_bytes);
    f.hit_rate[row] = last.done ? 100.0 * double(last.hits) / double(last.done) : 0;
    f.written[row] = double(last.files_written - std::min(last.files_written, writtenBefore));
    writtenBefore = std::max(writtenBefore, last.files_written);
  }
  return f;
}

void Text(std::ostringstream& svg, int x, int y, std::string const& text,
          char const* anchor = "start") {
  svg << "<text x=\"" << x << "\" y=\"" << y << "\" class=\"small\"";
  if (std::string(anchor) != "start")
    svg << " text-anchor=\"" << anchor << "\"";
  svg << ">" << Escape(text) << "</text>\n";
}

void Swatch(std::ostringstream& svg, int x, int y, char const* colour, int size = 12) {
  svg << "<rect x=\"" << x << "\" y=\"" << y << "\" width=\"" << size << "\" height=\"" << size
      << "\" fill=\"" << colour << "\"/>";
}

void Header(std::ostringstream& svg, std::string const& title) {
  svg << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      // No width or height: a browser fits the picture to its window.
      << "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " << kWidth << " " << kHeight
      << "\" font-family=\"sans-serif\">\n"
      << "<style>.small{font-size:11px;fill:#333333}.title{font-size:15px;font-weight:bold}"
         "</style>\n"
      << "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n"
      << "<text x=\"" << kLeft << "\" y=\"22\" class=\"title\">" << Escape(title) << "</text>\n";
}

// The kinds of outcome; the shared tier's only when the run could fetch from it.
void Legend(std::ostringstream& svg, bool sharedTier) {
  int lx = kLeft;
  for (size_t i = 0; i < std::size(kKinds); ++i) {
    if ((Served(i) == Served::kShared || Served(i) == Served::kWaitedForMachine) && !sharedTier)
      continue;
    Swatch(svg, lx, 36, kKinds[i].colour);
    Text(svg, lx + 16, 46, kKinds[i].label);
    lx += 30 + static_cast<int>(5.8 * double(std::string(kKinds[i].label).size()));
  }
  svg << "<rect x=\"" << lx << "\" y=\"36\" width=\"12\" height=\"12\" fill=\"" << kNotRequested
      << "\" stroke=\"#cccccc\"/>";
  Text(svg, lx + 16, 46, "not requested");
}

// Frames across the top, run time down the side.
void Axes(std::ostringstream& svg, Grid const& g) {
  Text(svg, kLeft, kTop - 8, "frame 0");
  Text(svg, kLeft + kGridWidth, kTop - 8, "frame " + std::to_string(g.frames - 1), "end");
  Text(svg, kLeft + kGridWidth / 2, kTop - 8, "timeline (one column per frame)", "middle");
  // A short run's marks need the hundredths, or neighbours would read the same.
  char const* const format = g.span < 5000000 ? "%.2f s" : "%.1f s";
  for (int row = 0; row <= kRows; row += 10) {
    char mark[32];
    std::snprintf(mark, sizeof mark, format, double(g.span) * row / kRows / 1e6);
    Text(svg, kLeft - 6, kTop + row * kRowHeight + 4, mark, "end");
  }
  svg << "<text x=\"14\" y=\"" << kTop + kRows * kRowHeight / 2
      << "\" class=\"small\" transform=\"rotate(-90 14 " << kTop + kRows * kRowHeight / 2
      << ")\" text-anchor=\"middle\">run time (down)</text>\n";
}

// The grid on the not-requested colour, with a rectangle per requested cell.
void Cells(std::ostringstream& svg, Grid const& g, std::vector<int> const& cells) {
  svg << "<g id=\"grid\">\n<rect x=\"" << kLeft << "\" y=\"" << kTop << "\" width=\"" << kGridWidth
      << "\" height=\"" << kRows * kRowHeight << "\" fill=\"" << kNotRequested << "\"/>\n";
  for (int row = 0; row < kRows; ++row)
    for (int col = 0; col < g.columns; ++col) {
      int const kind = cells[size_t(row) * g.columns + col];
      if (kind < 0)
        continue;
      svg << "<rect x=\"" << Num(kLeft + col * g.cell_width) << "\" y=\"" << kTop + row * kRowHeight
          << "\" width=\"" << Num(std::max(g.cell_width, 1.0)) << "\" height=\"" << kRowHeight
          << "\" fill=\"" << kKinds[kind].colour << "\"/>\n";
    }
  svg << "</g>\n";
}

// A panel's title, and its group opened with the empty frame: the group holds the frame and
// the bars, the labels under it come after.
void PanelFrame(std::ostringstream& svg, char const* id, int x, int width, char const* title) {
  Text(svg, x, kTop - 8, title);
  svg << "<g id=\"" << id << "\">\n<rect x=\"" << x << "\" y=\"" << kTop << "\" width=\"" << width
      << "\" height=\"" << kRows * kRowHeight << "\" fill=\"#fafafa\" stroke=\"#cccccc\"/>\n";
}

// A row's bar from `from` to `to` pixels into a panel.
void Bar(std::ostringstream& svg, int x, int row, double from, double to, char const* colour) {
  if (to - from < 0.05)
    return;
  svg << "<rect x=\"" << Num(x + from) << "\" y=\"" << kTop + row * kRowHeight << "\" width=\""
      << Num(to - from) << "\" height=\"" << kRowHeight - 1 << "\" fill=\"" << colour << "\"/>\n";
}

double MaxOf(std::vector<double> const& values) {
  return *std::max_element(values.begin(), values.end());
}

// Pixels into a panel of `width` for a value on a scale whose full width is `max`.
double Scaled(double value, double max, int width = kPanelWidth) {
  return max > 0 ? width * std::min(1.0, value / max) : 0;
}

// The cache's memory, the renders in it waiting for their write paler, and the budget as a
// line (the scale leaves room past it, so that a run kept within it shows so).
void MemoryPanel(std::ostringstream& svg, RowFigures const& f, uint64_t budget) {
  double const peak = MaxOf(f.memory);
  double const max = std::max(peak, double(budget) * 1.15);
  PanelFrame(svg, "memory", kMemoryX, kPanelWidth, "memory");
  for (int row = 0; row < kRows; ++row) {
    double const settled = Scaled(f.memory[row] - f.unwritten[row], max);
    Bar(svg, kMemoryX, row, 0, settled, kMemory);
    Bar(svg, kMemoryX, row, settled, Scaled(f.memory[row], max), kMemoryUnwritten);
  }
  if (budget) {
    std::string const x = Num(kMemoryX + Scaled(double(budget), max));
    svg << "<line id=\"budget\" x1=\"" << x << "\" y1=\"" << kTop - 3 << "\" x2=\"" << x
        << "\" y2=\"" << kBottom + 3 << "\" stroke=\"" << kBudget
        << "\" stroke-width=\"1.5\" stroke-dasharray=\"4 3\"/>\n";
  }
  svg << "</g>\n";
  Swatch(svg, kMemoryX, kBottom + 7, kMemory, 9);
  Text(svg, kMemoryX + 12, kBottom + 15, "peak " + Bytes(int64_t(peak)));
  if (budget) {
    svg << "<line x1=\"" << kMemoryX << "\" y1=\"" << kBottom + 25 << "\" x2=\"" << kMemoryX + 9
        << "\" y2=\"" << kBottom + 25 << "\" stroke=\"" << kBudget
        << "\" stroke-width=\"1.5\" stroke-dasharray=\"3 2\"/>";
    Text(svg, kMemoryX + 12, kBottom + 29, "budget " + Bytes(int64_t(budget)));
  }
  Swatch(svg, kMemoryX, kBottom + 35, kMemoryUnwritten, 9);
  Text(svg, kMemoryX + 12, kBottom + 43, "waiting to be written");
}

// The disk cache's size as it grows: what the run started with (the files of earlier runs)
// as a pale base, what the run wrote on top; beside it, the files written in each row.
void DiskPanel(std::ostringstream& svg, RowFigures const& f, TimelineRun const& run) {
  double const max = std::max(MaxOf(f.disk), double(run.final_disk_bytes));
  PanelFrame(svg, "disk", kDiskX, kPanelWidth, "disk cache");
  for (int row = 0; row < kRows; ++row) {
    // Files evicted for space are the least recently used, the adopted ones first.
    double const base = Scaled(std::min(f.disk[row], double(run.adopted_disk_bytes)), max);
    Bar(svg, kDiskX, row, 0, base, kDiskAdopted);
    Bar(svg, kDiskX, row, base, Scaled(f.disk[row], max), kDiskWritten);
  }
  svg << "</g>\n";
  Swatch(svg, kDiskX, kBottom + 7, kDiskAdopted, 9);
  Text(svg, kDiskX + 12, kBottom + 15, "at start " + Bytes(int64_t(run.adopted_disk_bytes)));
  Swatch(svg, kDiskX, kBottom + 21, kDiskWritten, 9);
  Text(svg, kDiskX + 12, kBottom + 29, "at end " + Bytes(int64_t(run.final_disk_bytes)));
  double const most = MaxOf(f.written);
  PanelFrame(svg, "writes", kStripX, kStripWidth, "written");
  for (int row = 0; row < kRows; ++row)
    Bar(svg, kStripX, row, 0, Scaled(f.written[row], most, kStripWidth), kWrites);
  svg << "</g>\n";
  Text(svg, kStripX + kStripWidth, kBottom + 15, "max " + std::to_string(uint64_t(most)), "end");
  Text(svg, kStripX + kStripWidth, kBottom + 29, "files", "end");
  Text(svg, kStripX + kStripWidth, kBottom + 43, "per row", "end");
}

void HitRatePanel(std::ostringstream& svg, RowFigures const& f) {
  PanelFrame(svg, "hit-rate", kHitRateX, kPanelWidth, "hit rate (so far)");
  for (int row = 0; row < kRows; ++row)
    Bar(svg, kHitRateX, row, 0, Scaled(f.hit_rate[row], 100.0), kHitRate);
  svg << "</g>\n";
  Text(svg, kHitRateX + kPanelWidth, kBottom + 14, "100%", "end");
}

} // namespace

std::string TimelineSvg(TimelineRun const& run) {
  Grid const grid = GridOf(run);
  std::ostringstream svg;
  Header(svg, run.title);
  Legend(svg, run.shared_tier);
  Axes(svg, grid);
  Cells(svg, grid, CellOutcomes(run, grid));
  RowFigures const figures = FiguresByRow(run, grid.span);
  MemoryPanel(svg, figures, run.budget_bytes);
  DiskPanel(svg, figures, run);
  HitRatePanel(svg, figures);
  svg << "</svg>\n";
  return svg.str();
}

} // namespace mccache
