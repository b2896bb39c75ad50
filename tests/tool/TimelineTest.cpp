// mccache's timeline picture: each way a request was served is drawn in a colour of its own,
// named in the legend, so that a reader can tell them apart.
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "Timeline.h"

namespace {

using mccache::Served;

// The colour of each kind's cells: a run whose every frame was served one way.
std::string ColourOf(Served kind) {
  mccache::TimelineRun run;
  run.frames = 1;
  run.micros = 1000;
  run.shared_tier = true;
  run.events = {{0, 0, kind}};
  std::string const svg = TimelineSvg(run);
  size_t const grid = svg.find("<g id=\"grid\">");
  size_t const cell = svg.find("<rect", svg.find("<rect", grid) + 1); // past the background
  size_t const fill = svg.find("fill=\"", cell) + 6;
  return svg.substr(fill, svg.find('"', fill) - fill);
}

TEST(Timeline, EachWayAFrameWasServedHasItsOwnColour) {
  std::set<std::string> colours;
  for (Served kind : {Served::kRendered, Served::kWaited, Served::kWaitedForMachine,
                      Served::kShared, Served::kReadBack, Served::kMemory}) {
    SCOPED_TRACE(static_cast<int>(kind));
    std::string const colour = ColourOf(kind);
    EXPECT_TRUE(colours.insert(colour).second) << colour << " is another kind's colour";
  }
  mccache::TimelineRun run;
  run.shared_tier = true;
  EXPECT_NE(TimelineSvg(run).find("waited for another machine's render"), std::string::npos);
  run.shared_tier = false;
  EXPECT_EQ(TimelineSvg(run).find("another machine"), std::string::npos)
      << "a run without the shared tier has no other machine";
}

} // namespace
