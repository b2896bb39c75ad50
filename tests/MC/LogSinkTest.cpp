// A host's log and trace sinks receive the cache's own lines: the module's start and stop,
// the figures of a memory purge, and the media map traces of an enabled category, each with
// its level and category, instead of stderr.
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <AppServices.h>
#include <Diagnostics.h>
#include <DiskModule.h>
#include <HostTestControls.h>
#include <MC.h>

#include "IntPayload.h"

namespace {

struct HostLog {
  struct Line {
    int level;
    std::string category;
    std::string text;
  };
  std::mutex mutex;
  std::vector<Line> lines;
  std::function<void(int, char const*, char const*)> Sink() {
    return [this](int level, char const* category, char const* text) {
      std::lock_guard<std::mutex> lock(mutex);
      lines.push_back({level, category, text});
    };
  }
  bool Has(int level, std::string const& category, std::string const& textStart) {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto const& line : lines)
      if (line.level == level && line.category == category && line.text.rfind(textStart, 0) == 0)
        return true;
    return false;
  }
};

TEST(LogSink, TheCachesLinesReachTheHostsSinks) {
  mc_support::HostSetup setup;
  setup.capture = false; // the lines go to the sinks, not to the test capture
  mc_support::PrepareHost(setup);
  HostLog log, traces;
  RLOG_SetSink(log.Sink());
  voredod::SetTraceSink(traces.Sink());
  voredod::SetTraceLevel("MC_MediaMap", 6);

  MC_Birth(/*headless=*/true);
  {
    MC_StuffPtr const stuff(new MC_Stuff(new mc_test::IntPayload(1)));
    stuff->SetGuid(voredod::Guid::CreateUnique());
    stuff->AddToBagAndSortDir(MC_GlobalBag(), boost::posix_time::time_duration());
    MC_GlobalBag()->FreeUpSomeMemory(1u << 20);
  }
  MC_StopAllAsyncWork();
  MC_Death();

  EXPECT_TRUE(log.Has(10, "MC", "Birth: MC Birth"));
  EXPECT_TRUE(log.Has(0, "MC", "PURGE_STATS: numFreed:1"));
  EXPECT_TRUE(log.Has(10, "MC", "Death: MC Death"));
  EXPECT_TRUE(traces.Has(6, "MC_MediaMap", "Added stuff "));
  host_test::ResetAll();
}

} // namespace
