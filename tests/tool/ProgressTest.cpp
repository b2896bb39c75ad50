// The progress line of simulate and purge: the share done, the time left at the pace so far,
// and how often it is redrawn.
#include "Progress.h"

#include <gtest/gtest.h>

namespace mccache {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = ProgressMeter::Clock;

TEST(Progress, ShareAndTimeLeftAtThePaceSoFar) {
  Clock::time_point const start{};
  struct Case {
    uint64_t done, total;
    Clock::duration elapsed;
    char const* text;
  } const cases[] = {
      {0, 3000, seconds(5), "0%"},                         // no pace yet: no estimate
      {1000, 3000, seconds(10), "33%, about 20 s left"},   // two thirds at the same pace
      {1, 4, seconds(30), "25%, about 1 min 30 s left"},   //
      {1, 100, seconds(100), "1%, about 2 h 45 min left"}, //
      {2999, 3000, milliseconds(2999), "99%, about 0 s left"},
      {3000, 3000, seconds(9), "100%"}, // done: nothing left to estimate
      {3100, 3000, seconds(9), "100%"}, // a count past the total
      {0, 0, seconds(0), "100%"},       // nothing to do
  };
  for (Case const& c : cases) {
    ProgressMeter const meter(start);
    EXPECT_EQ(meter.Text(c.done, c.total, start + c.elapsed), c.text)
        << c.done << " of " << c.total;
  }
}

// The callbacks come as often as the work goes (a purge's, once a subfolder): the line is
// drawn at once, then at most once an interval.
TEST(Progress, RedrawnAtMostOnceAnInterval) {
  Clock::time_point const start{};
  ProgressMeter meter(start, milliseconds(250));
  int drawn = 0;
  for (int ms = 0; ms <= 1000; ++ms) // a callback every millisecond for a second
    drawn += meter.Due(start + milliseconds(ms)) ? 1 : 0;
  EXPECT_EQ(drawn, 5); // at 0, 250, 500, 750 and 1000 ms
  EXPECT_FALSE(meter.Due(start + milliseconds(1100)));
  EXPECT_TRUE(meter.Due(start + milliseconds(1250)));
}

// A line redrawn in place stays off the terminal's last column (where it would wrap, and
// "\r" redraw only its second row), and covers a longer line drawn before it.
TEST(Progress, LineFitsTheTerminal) {
  struct Case {
    char const* line;
    size_t columns;
    char const* fitted;
  } const cases[] = {
      {"12345", 5, "1234"},  // as wide as the terminal: cut
      {"12345", 6, "12345"}, // one column to spare
      {"12", 6, "12   "},    // padded over what was there
      {"12345", 1, ""},      // a terminal of one column
      {"12345", 0, ""},      // or none
  };
  for (Case const& c : cases)
    EXPECT_EQ(FitLine(c.line, c.columns), c.fitted) << c.line << " in " << c.columns;
}

} // namespace
} // namespace mccache
