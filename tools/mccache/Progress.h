// A live progress line on a terminal: how much is done, and an estimate of the time left.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace mccache {

class ProgressMeter {
public:
  using Clock = std::chrono::steady_clock;

  // Redrawn at most once an `interval`: a line redrawn more often only flickers, and on a
  // slow terminal holds the work back.
  explicit ProgressMeter(Clock::time_point start,
                         Clock::duration interval = std::chrono::milliseconds(250))
      : start_(start), interval_(interval) {}

  // Whether a line is due at `now`: the first, then one an interval after the last drawn.
  // A line that is due counts as drawn.
  bool Due(Clock::time_point now);

  // "41%, about 12 s left": the share done, and the time left at the pace so far (none
  // before anything is done).
  std::string Text(uint64_t done, uint64_t total, Clock::time_point now) const;

private:
  Clock::time_point const start_;
  Clock::duration const interval_;
  bool drawn_ = false;
  Clock::time_point last_{};
};

// A line to redraw in place with "\r" on a terminal of `columns` columns: cut to one column
// less (a line that reaches the last column wraps, and "\r" then redraws only its second
// row), and padded with spaces to that width so that it covers a longer line drawn before.
std::string FitLine(std::string line, size_t columns);

// The width of the terminal on `fd`, or 80 when it does not say.
size_t TerminalColumns(int fd);

// A duration to the second, in the largest units that fit: "45 s", "3 min 5 s", "2 h 7 min".
std::string Duration(uint64_t seconds);

} // namespace mccache
