/*
 * Decides when a progress line may be redrawn, builds its text, fits it to the terminal width and
 * formats durations. Due gates redraws by the meter's interval, and Text then builds the
 * percentage and an estimate worded by Duration.
 */
#include "Progress.h"

#include <sys/ioctl.h>

#include <algorithm>

namespace mccache {

bool ProgressMeter::Due(Clock::time_point now) {
  // The first call is always due, because drawn_ starts false.
  if (drawn_ && now - last_ < interval_)
    return false;
  drawn_ = true;
  last_ = now;
  return true;
}

std::string ProgressMeter::Text(uint64_t done, uint64_t total, Clock::time_point now) const {
  if (total == 0)
    return "100%";
  done = std::min(done, total);
  // Integer division rounds down, so 2 done of 3 shows "66%".
  std::string text = std::to_string(done * 100 / total) + "%";
  if (done == 0 || done == total)
    return text;
  double const elapsed = std::chrono::duration<double>(now - start_).count();
  // Time left is the elapsed time scaled by the work remaining per unit done: 25 of 100 done in 10
  // s gives 10 × 75 / 25 = 30 s.
  double const left = elapsed * double(total - done) / double(done);
  return text + ", about " + Duration(static_cast<uint64_t>(left + 0.5)) + " left";
}

std::string FitLine(std::string line, size_t columns) {
  // Zero columns give an empty line.
  line.resize(columns > 0 ? columns - 1 : 0, ' ');
  return line;
}

size_t TerminalColumns(int fd) {
  struct winsize size = {};
  if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
    return size.ws_col;
  return 80;
}

std::string Duration(uint64_t seconds) {
  if (seconds < 60)
    return std::to_string(seconds) + " s";
  if (seconds < 3600)
    return std::to_string(seconds / 60) + " min " + std::to_string(seconds % 60) + " s";
  // Past an hour the seconds are dropped: 7625 s gives "2 h 7 min".
  return std::to_string(seconds / 3600) + " h " + std::to_string(seconds / 60 % 60) + " min";
}

} // namespace mccache
